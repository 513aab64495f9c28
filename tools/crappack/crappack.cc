// crappack: the build's archive packer. Writes a prefix file (the runtime
// executable) followed by a CRAP archive of deflated members, so that the
// build can give the runtime its own Tcl library and boot script, and make
// wrapped applications, before the runtime's own writers exist.
//
//   crappack OUTPUT PREFIX [--stored=MEMBER ...] [DEST=SOURCE ...]
//
// PREFIX is copied unchanged ("-" for none). A SOURCE file becomes member
// DEST; a SOURCE directory contributes every file below it as DEST/relative.
// A member named by --stored is kept uncompressed: the scripts read at every
// start cost less to read than to inflate. Members are written in name
// order, so the same inputs give the same bytes.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crapvfs/archive_format.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

std::string MemberHeader(const std::string& name, bool stored,
                         size_t uncompressedSize, size_t compressedSize,
                         long long mtime) {
  crapvfs::MemberFields fields{
      name, stored ? crapvfs::kMethodStored : crapvfs::kMethodDeflate,
      static_cast<int64_t>(uncompressedSize),
      static_cast<int64_t>(compressedSize), mtime};
  std::string header(crapvfs::kRecordSize, '\0');
  if (!crapvfs::EncodeMemberHeader(fields, header.data())) {
    throw std::runtime_error("member does not fit the format: " + name);
  }
  return header;
}

long long Mtime(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("cannot stat " + path.string());
  }
  return st.st_mtime;
}

// Member name -> source file.
void Collect(const std::string& dest, const fs::path& source,
             std::map<std::string, fs::path>* members) {
  if (fs::is_directory(source)) {
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      std::string rel = fs::relative(entry.path(), source).generic_string();
      (*members)[dest.empty() ? rel : dest + "/" + rel] = entry.path();
    }
  } else {
    (*members)[dest] = source;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: crappack OUTPUT PREFIX [--stored=MEMBER ...] "
                 "[DEST=SOURCE ...]\n";
    return 2;
  }
  try {
    std::map<std::string, fs::path> members;
    std::set<std::string> storedMembers;
    for (int i = 3; i < argc; ++i) {
      std::string argument = argv[i];
      if (argument.rfind("--stored=", 0) == 0) {
        storedMembers.insert(argument.substr(9));
        continue;
      }
      size_t eq = argument.find('=');
      if (eq == std::string::npos) {
        throw std::runtime_error("expected DEST=SOURCE: " + argument);
      }
      Collect(argument.substr(0, eq), argument.substr(eq + 1), &members);
    }

    std::string temp = std::string(argv[1]) + ".tmp";
    {
      std::ofstream file(temp, std::ios::binary | std::ios::trunc);
      auto put = [&](const std::string& bytes) {
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      };
      if (std::strcmp(argv[2], "-") != 0) put(ReadFile(argv[2]));
      const long long firstHeader = file.tellp();
      for (const auto& [name, source] : members) {
        std::string data = ReadFile(source);
        bool stored = storedMembers.count(name) != 0;
        std::string packed = stored ? data : RawDeflate(data);
        put(MemberHeader(name, stored, data.size(), packed.size(),
                         Mtime(source)));
        put(packed);
      }
      std::string end(crapvfs::kRecordSize, '\0');
      if (!crapvfs::EncodeEndRecord(firstHeader, end.data())) {
        throw std::runtime_error("archive over 2 GiB");
      }
      put(end);
      if (file.tellp() > 0x7FFFFFFF) {
        throw std::runtime_error("archive over 2 GiB");
      }
      if (!file) throw std::runtime_error("cannot write " + temp);
    }
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    fs::rename(temp, argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "crappack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
