// Archive members as paths the kernel can open, for code that opens files
// itself (a library, a program started with exec): each member asked for is
// decoded once into an anonymous memory file, sealed against any change, and
// named by this process's /proc/PID/fd entry. Nothing is written to any
// filesystem, so a read-only or noexec /tmp changes nothing and a killed
// process leaves nothing behind. Part of the archive core: the table of
// copies is shared by every thread, under a mutex of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crapvfs/core.h"

namespace crapvfs {

bool WriteAll(int fd, const char* bytes, int count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<int>(written);
  }
  return true;
}

namespace {

// Bytes decoded and written to the memory file per step: the size that
// `load` copies in, which measured best there.
constexpr int kCopyStep = 262144;

// One member's copy. Holds a reference on its node, so that the node (the
// table's key) lives as long as the copy.
struct NativeCopy {
  int fd;            // the sealed memory file, close-on-exec
  std::string path;  // "/proc/PID/fd/N"
};

using CopyTable = std::unordered_map<CrapvfsNode*, NativeCopy>;

// The copies made so far, by node, under `lock`. Never freed: copies stay
// until their archive is unmounted or the process ends. The lock is held
// while a copy is made, so that two threads asking for one member make it
// once; it is never held while the tree lock is requested (members need
// none: their archive never changes).
struct Copies {
  std::mutex lock;
  CopyTable table;
};
Copies& copies = *new Copies;

void Forget(CopyTable::iterator it) {
  CrapvfsNode* node = it->first;
  close(it->second.fd);
  copies.table.erase(it);
  CrapvfsNodeRelease(node);
}


// Decodes the member into `fd`. 0, or the errno of the failure: the member
// reader's for damaged data, the memory file's when it cannot grow.
int CopyInto(int fd, const CrapvfsNode* node) {
  ArchiveHandle* archive = node->archive->handle;
  if (!archive->StillIntact()) return EIO;
  MemberExtent member = node->extent();
  MemberReader reader(*archive, member);
  if (int code = reader.Start(); code != 0) return code;
  std::unique_ptr<char[]> buffer(new char[kCopyStep]);
  int remaining = member.uncompressedSize;
  while (remaining > 0) {
    int errorCode = 0;
    int got = reader.Read(buffer.get(), std::min(remaining, kCopyStep),
                          &errorCode);
    if (got < 0) return errorCode;
    if (got == 0) return EIO;  // the data ended before the member's size
    if (!WriteAll(fd, buffer.get(), got)) return errno;
    remaining -= got;
  }
  return 0;
}

// A sealed memory file holding the member's bytes, or -1 with errno set.
int MakeCopy(const CrapvfsNode* node) {
  // The name shows in /proc/PID/fd and /proc/PID/maps as "/memfd:NAME".
  std::string name(node->name().substr(0, 200));
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  int code = CopyInto(fd, node);
  // Readable and runnable by its owner alone: the archive keeps no modes,
  // and the copy is this process's own. Sealed, nothing can change it
  // while other code reads it.
  if (code == 0 && (fchmod(fd, 0500) != 0 ||
                    fcntl(fd, F_ADD_SEALS,
                          F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE |
                              F_SEAL_SEAL) != 0)) {
    code = errno;
  }
  if (code != 0) {
    close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

}  // namespace

Status NativeCopyPath(CrapvfsNode* node, std::string* path) {
  std::lock_guard lock(copies.lock);
  if (auto known = copies.table.find(node); known != copies.table.end()) {
    *path = known->second.path;
    return Status();
  }
  if (node->isDirectory) return Status::Errno(EISDIR);
  if (node->uncompressedSize > kNativeCopyLimit) return Status::Errno(EFBIG);
  int fd = MakeCopy(node);
  if (fd < 0) return Status::Errno(errno);
  // An unmount takes the node out of the tree before it releases the
  // archive's copies under this lock: a copy of a node already gone would
  // never be released.
  if (!NodeIsLive(node)) {
    close(fd);
    return Status::Errno(ENOENT);
  }
  char procPath[48];
  std::snprintf(procPath, sizeof procPath, "/proc/%ld/fd/%d",
                static_cast<long>(getpid()), fd);
  CrapvfsNodeRetain(node);
  copies.table.emplace(node, NativeCopy{fd, procPath});
  *path = procPath;
  return Status();
}

void ReleaseNativeCopy(CrapvfsNode* node) {
  std::lock_guard lock(copies.lock);
  if (auto known = copies.table.find(node); known != copies.table.end()) {
    Forget(known);
  }
}

void ReleaseNativeCopies(const CrapvfsArchive* archive) {
  std::lock_guard lock(copies.lock);
  for (auto it = copies.table.begin(); it != copies.table.end();) {
    auto next = std::next(it);
    if (it->first->archive == archive) Forget(it);
    it = next;
  }
}

}  // namespace crapvfs
