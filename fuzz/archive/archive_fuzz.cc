// libFuzzer target for the archive reader: arbitrary bytes taken as a file
// whose tail may be an archive. The walk must end, every member it reports
// must lie inside the file, and every member name must resolve to a path
// that stays below its mount point. An archive that walks is then mounted
// into the core's tree, twice (the second mount over the first's tree), and
// walked there: every node lies below its mount point, its name is one
// component, every member reads as far as its data goes, and each unmount
// leaves nothing of its own behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crapvfs/core.h"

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

// Walks the tree below `node` (which it releases), reading every member.
// Returns the nodes seen.
int Walk(CrapvfsNode* node, const std::string& mountKey, int depth) {
  Check(depth < 200);
  Check(node->key == mountKey || node->key.compare(0, mountKey.size() + 1,
                                                   mountKey + "/") == 0);
  int seen = 1;
  if (node->isDirectory) {
    for (CrapvfsNode* child :
         ListChildren(node, [](const CrapvfsNode*) { return true; })) {
      Check(child->parent == node);
      Check(!child->name().empty() &&
            child->name().find('/') == std::string_view::npos);
      seen += Walk(child, mountKey, depth + 1);
    }
  } else {
    ArchiveHandle* handle = RetainNodeHandle(node);
    {
      MemberReader reader(*handle, node->extent());
      char buffer[4096];
      int errorCode = 0;
      int total = 0;
      if (reader.Start() == 0) {
        for (int got; total < (1 << 20) &&
                      (got = reader.Read(buffer, sizeof buffer, &errorCode)) > 0;) {
          total += got;
        }
      }
      Check(total <= node->uncompressedSize);
    }
    handle->Release();
  }
  CrapvfsNodeRelease(node);
  return seen;
}

int WalkMount(const std::string& mountKey) {
  CrapvfsNode* root;
  Check(ClaimKey(mountKey, &root) && root);
  return Walk(root, mountKey, 0);
}

// Mounts the bytes, held in a memory file, as the core does any archive.
void MountAndWalk(const uint8_t* data, size_t size, size_t memberCount) {
  int fd = memfd_create("archive_fuzz", 0);
  if (fd < 0) return;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const char* mountKey : {"/fuzz", "/fuzz/lib"}) {
    Status status;
    ArchiveHandle* handle = ArchiveHandle::OpenFile(path.c_str(), &status);
    Check(handle != nullptr);
    if (!MountArchive(path, mountKey, handle).ok()) break;
    // Every node is a member or a directory above one, of either mount.
    Check(static_cast<size_t>(WalkMount(mountKey)) <=
          1 + 2 * memberCount * (1 + kNameFieldSize / 2));
  }
  if (CoversKey("/fuzz")) WalkMount("/fuzz");
  UnmountMatching([](const std::string& key) { return key == "/fuzz"; });
  if (CoversKey("/fuzz/lib")) WalkMount("/fuzz/lib");
  UnmountMatching([](const std::string&) { return true; });
  Check(!CoversKey("/fuzz") && !CoversKey("/fuzz/lib"));
  CrapvfsNode* node;
  Check(!ClaimKey("/fuzz", &node));
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader reader(data, size);
  std::vector<MemberHeader> members;
  if (!ReadMemberHeaders(reader, static_cast<int64_t>(size), &members).ok()) {
    return 0;
  }
  for (const MemberHeader& member : members) {
    Check(member.name.size() <= static_cast<size_t>(kNameFieldSize));
    Check(member.compressedSize >= 0 && member.uncompressedSize >= 0);
    Check(member.offset >= kRecordSize);
    Check(static_cast<uint64_t>(member.offset) + member.compressedSize +
              kRecordSize <=
          size);
    CheckStaysInside(MemberRelativePath(member.name));
  }
  MountAndWalk(data, size, members.size());
  return 0;
}
