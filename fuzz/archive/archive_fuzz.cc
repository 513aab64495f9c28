// libFuzzer target for the archive reader: arbitrary bytes taken as a file
// whose tail may be an archive. The walk must end, every member it reports
// must lie inside the file, and every member name must resolve to a path
// that stays below its mount point.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crapvfs/crapvfs_int.h"

using namespace crapvfs;

namespace {

class MemoryReader : public RecordReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadAt(int64_t offset, char* buffer, int count) override {
    if (offset < 0 || count < 0 ||
        static_cast<uint64_t>(offset) + count > size_) {
      return false;
    }
    std::memcpy(buffer, data_ + offset, count);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckStaysInside(const std::string& rel) {
  if (rel.empty()) return;
  Check(rel.front() != '/' && rel.back() != '/');
  Check(rel.find("//") == std::string::npos);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string component = rel.substr(start, end - start);
    Check(component != "." && component != ".." && !component.empty());
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader reader(data, size);
  std::vector<MemberHeader> members;
  ChainResult result =
      ReadMemberHeaders(reader, static_cast<int64_t>(size), &members);
  if (result != ChainResult::kOk) return 0;
  for (const MemberHeader& member : members) {
    Check(member.name.size() <= static_cast<size_t>(kNameFieldSize));
    Check(member.compressedSize >= 0 && member.uncompressedSize >= 0);
    Check(member.offset >= kRecordSize);
    Check(static_cast<uint64_t>(member.offset) + member.compressedSize +
              kRecordSize <=
          size);
    CheckStaysInside(MemberRelativePath(member.name));
  }
  return 0;
}
