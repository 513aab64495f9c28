// The open archive file behind a mount. It is opened once, when the archive
// is mounted, and shared by the mount record and every channel on its
// members: reads always come from the file that was mounted, whatever later
// happens to its name, and opening a member costs no path resolution. Part
// of the archive core: any thread reads through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crapvfs/core.h"

namespace crapvfs {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ArchiveHandle* ArchiveHandle::OpenFile(const char* nativePath,
                                       Status* status) {
  auto* handle = new ArchiveHandle();
  // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
  handle->fd_ = open(nativePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (handle->fd_ < 0 || fstat(handle->fd_, &st) != 0) {
    *status = Status::Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *status = Status::Error(codes::kArchiveNotFile, "not a regular file");
  } else {
    handle->size_ = st.st_size;
    handle->fileSize_ = st.st_size;
    handle->mtime_ = st.st_mtim;
    handle->device_ = st.st_dev;
    handle->inode_ = st.st_ino;
    return handle;
  }
  handle->Release();
  return nullptr;
}

ArchiveHandle* ArchiveHandle::OpenMember(ArchiveHandle* outer,
                                         const MemberExtent& member,
                                         Status* status) {
  auto* handle = new ArchiveHandle();
  outer->Retain();
  handle->outer_ = outer;
  handle->member_ = new MemberReader(*outer, member);
  if (int code = handle->member_->Start(); code != 0) {
    *status = Status::Errno(code);
    handle->Release();
    return nullptr;
  }
  handle->size_ = member.uncompressedSize;
  handle->device_ = outer->device_;
  handle->inode_ = outer->inode_;
  handle->fileSize_ = outer->fileSize_;
  handle->mtime_ = outer->mtime_;
  handle->baseOffset_ = outer->baseOffset_ + member.dataOffset;
  return handle;
}

ArchiveHandle::~ArchiveHandle() {
  if (fd_ >= 0) close(fd_);
  delete member_;
  if (outer_) outer_->Release();
}

void ArchiveHandle::Release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool ArchiveHandle::StillIntact() {
  if (damaged_.load(std::memory_order_relaxed)) return false;
  if (outer_) return outer_->StillIntact();
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size != size_ ||
      !SameTime(st.st_mtim, mtime_)) {
    damaged_.store(true, std::memory_order_relaxed);
  }
  return !damaged_.load(std::memory_order_relaxed);
}

int ArchiveHandle::ReadAt(int64_t offset, char* buffer, int count) {
  if (damaged_.load(std::memory_order_relaxed)) {
    errno = EIO;
    return -1;
  }
  if (count <= 0) return 0;
  if (fd_ >= 0) {
    int done = 0;
    while (done < count) {
      ssize_t got = pread(fd_, buffer + done, count - done, offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      done += static_cast<int>(got);
    }
    return done;
  }
  // An archive inside a mount: its reader keeps a position, so one thread
  // at a time seeks and reads.
  std::lock_guard lock(memberLock_);
  int errorCode = 0;
  if (member_->position() != offset && member_->Seek(offset, &errorCode) < 0) {
    errno = errorCode;
    return -1;
  }
  int done = 0;
  while (done < count) {
    int got = member_->Read(buffer + done, count - done, &errorCode);
    if (got < 0) {
      if (done > 0) break;  // the error comes again at the next read
      errno = errorCode;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace crapvfs
