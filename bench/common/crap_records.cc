// crap_records: the benchmarks' way to the runtime's own encoding of CRAP
// records, so that no script writes the layout out a second time. Reads one
// request per line on standard input and writes the 256-byte records, in
// order, to standard output:
//
//   member METHOD UNCOMPRESSED COMPRESSED MTIME NAME   (METHOD: 0, Z or L)
//   end FIRST-HEADER-OFFSET
//
// The name is the rest of the line, so it may hold spaces.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "crapvfs/archive_format.h"

namespace {

crapvfs::MemberMethod MethodOf(const std::string& letter) {
  if (letter == "Z") return crapvfs::kMethodDeflate;
  if (letter == "L") return crapvfs::kMethodLzma;
  return crapvfs::kMethodStored;
}

}  // namespace

int main() {
  std::string line;
  char record[crapvfs::kRecordSize];
  for (int lineNumber = 1; std::getline(std::cin, line); ++lineNumber) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    bool ok = false;
    if (kind == "member") {
      std::string method, name;
      long long uncompressedSize, compressedSize, mtime;
      words >> method >> uncompressedSize >> compressedSize >> mtime;
      std::getline(words >> std::ws, name);
      ok =
          words.eof() && !name.empty() &&
          crapvfs::EncodeMemberHeader(
              {name, MethodOf(method), uncompressedSize, compressedSize, mtime},
              record);
    } else if (kind == "end") {
      long long first;
      ok = static_cast<bool>(words >> first) &&
           crapvfs::EncodeEndRecord(first, record);
    }
    if (!ok) {
      std::fprintf(stderr, "crap_records: line %d: cannot encode: %s\n",
                   lineNumber, line.c_str());
      return 1;
    }
    std::fwrite(record, 1, sizeof record, stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
