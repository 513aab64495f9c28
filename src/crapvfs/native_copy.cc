// Archive members as paths the kernel can open, for code that opens files
// itself (a library, a program started with exec): each member asked for is
// decoded once into an anonymous memory file, sealed against any change, and
// named by this process's /proc/PID/fd entry. Nothing is written to any
// filesystem, so a read-only or noexec /tmp changes nothing and a killed
// process leaves nothing behind. Part of the archive core: the table of
// copies is shared by every thread, under a mutex of its own, and so are
// the descriptor slots that copies and loaded libraries live on.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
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

std::string ProcFdPath(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/fd/%d",
                static_cast<long>(getpid()), fd);
  return path;
}

namespace {

// The descriptor slots (core.h), under `lock`. Never freed: libraries
// unmapped during Tcl's finalisation give their slots back.
struct Slots {
  std::mutex lock;
  // An empty sealed memory file, put on every number given back; made at
  // the first, -1 until then or where none can be had.
  int placeholder = -1;
  // Numbers given back, each holding the placeholder, the oldest first.
  std::deque<int> released;
};
Slots& slots = *new Slots;

// The lowest number of the slots' range under the soft limit now in force
// (another part of the runtime may lower it at start).
int SlotRangeStart() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t soft = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
  if (soft >= 2 * static_cast<rlim_t>(kSlotRange)) {
    return static_cast<int>(soft) - kSlotRange;
  }
  return static_cast<int>(soft / 2);
}

int MakePlaceholder() {
  // Its name shows in /proc/PID/fd where a released copy was.
  int fd = memfd_create("packshell-released", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  fchmod(fd, 0400);
  fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  int high = fcntl(fd, F_DUPFD_CLOEXEC, SlotRangeStart());
  if (high < 0) return fd;
  close(fd);
  return high;
}

}  // namespace

int MoveToSlot(int fd) {
  std::lock_guard lock(slots.lock);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, SlotRangeStart());
  if (moved < 0 && !slots.released.empty()) {
    int reused = slots.released.front();
    if (dup3(fd, reused, O_CLOEXEC) == reused) {
      slots.released.pop_front();
      moved = reused;
    }
  }
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

void ReleaseSlot(int fd) {
  std::lock_guard lock(slots.lock);
  if (slots.placeholder < 0) slots.placeholder = MakePlaceholder();
  // dup3 replaces the file on the number in one step: no other open can
  // take the number in between.
  if (slots.placeholder >= 0 &&
      dup3(slots.placeholder, fd, O_CLOEXEC) == fd) {
    slots.released.push_back(fd);
    return;
  }
  close(fd);
}

namespace {

// Bytes decoded and written to the memory file per step: the size that
// `load` copies in, which measured best there.
constexpr int kCopyStep = 262144;

// One member's copy. Holds a reference on its node, so that the node (the
// table's key) lives as long as the copy.
struct NativeCopy {
  int fd;  // the sealed memory file on its slot, close-on-exec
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
  ReleaseSlot(it->second.fd);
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
    *path = ProcFdPath(known->second.fd);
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
  fd = MoveToSlot(fd);
  // Without /proc (a sandbox, a tmpfs over it) the name would be a path
  // that does not exist; one that opens another file is no better.
  std::string procPath = ProcFdPath(fd);
  struct stat named;
  struct stat copy;
  if (stat(procPath.c_str(), &named) != 0 || fstat(fd, &copy) != 0 ||
      named.st_dev != copy.st_dev || named.st_ino != copy.st_ino) {
    ReleaseSlot(fd);
    return Status::Error(
        codes::kNativePathNoProc,
        "/proc is not mounted, and a copy has no other name to open it by");
  }
  CrapvfsNodeRetain(node);
  copies.table.emplace(node, NativeCopy{fd});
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
