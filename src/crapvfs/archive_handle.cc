// The open archive file behind a mount. It is opened once, when the archive
// is mounted, and shared by the mount record and every channel on its
// members: reads always come from the file that was mounted, whatever later
// happens to its name, and opening a member costs no path resolution.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/alloc.h"
#include "common/tcl_result.h"
#include "crapvfs/crapvfs_int.h"

namespace crapvfs {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void SetOpenError(Tcl_Interp* interp, Tcl_Obj* pathPtr, const char* reason) {
  if (!interp) return;
  packshell::SetErrorResult(
      interp, Tcl_ObjPrintf("couldn't open \"%s\": %s", Tcl_GetString(pathPtr),
                            reason));
}

void SetOpenErrno(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code) {
  if (!interp) return;
  Tcl_SetErrno(code);
  SetOpenError(interp, pathPtr, Tcl_PosixError(interp));
}

ArchiveHandle* ArchiveHandle::Open(Tcl_Interp* interp, Tcl_Obj* pathPtr) {
  auto* handle =
      new (packshell::MemAlloc(sizeof(ArchiveHandle))) ArchiveHandle();
  bool opened = Tcl_FSGetFileSystemForPath(pathPtr) == &crapvfsFilesystem
                    ? handle->OpenChannel(interp, pathPtr)
                    : handle->OpenNative(interp, pathPtr);
  if (!opened) {
    handle->Release();
    return nullptr;
  }
  return handle;
}

bool ArchiveHandle::OpenNative(Tcl_Interp* interp, Tcl_Obj* pathPtr) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(pathPtr));
  if (!native) {
    SetOpenErrno(interp, pathPtr, ENOENT);
    return false;
  }
  // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
  fd_ = open(native, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    SetOpenErrno(interp, pathPtr, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetOpenError(interp, pathPtr, "not a regular file");
    return false;
  }
  size_ = st.st_size;
  mtime_ = st.st_mtim;
  return true;
}

bool ArchiveHandle::OpenChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr) {
  chan_ = Tcl_FSOpenFileChannel(interp, pathPtr, "r", 0);
  if (!chan_) return false;
  if (Tcl_SetChannelOption(interp, chan_, "-translation", "binary") != TCL_OK) {
    return false;
  }
  size_ = Tcl_Seek(chan_, 0, SEEK_END);
  if (size_ < 0) {
    SetOpenError(interp, pathPtr, "cannot seek");
    return false;
  }
  // Tcl closes every channel itself at exit, after the exit handlers.
  Tcl_CreateExitHandler(ForgetChannel, this);
  return true;
}

void ArchiveHandle::ForgetChannel(ClientData clientData) {
  static_cast<ArchiveHandle*>(clientData)->chan_ = nullptr;
}

void ArchiveHandle::Release() {
  if (--refCount_ > 0) return;
  if (fd_ >= 0) close(fd_);
  if (chan_) {
    Tcl_DeleteExitHandler(ForgetChannel, this);
    Tcl_Close(nullptr, chan_);
  }
  this->~ArchiveHandle();
  packshell::MemFree(this);
}

bool ArchiveHandle::StillIntact() {
  if (damaged_) return false;
  if (fd_ < 0) return chan_ != nullptr;
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size != size_ ||
      !SameTime(st.st_mtim, mtime_)) {
    damaged_ = true;
  }
  return !damaged_;
}

int ArchiveHandle::ReadAt(int64_t offset, char* buffer, int count) {
  if (damaged_ || (fd_ < 0 && !chan_)) {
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
  if (chanPosition_ != offset && Tcl_Seek(chan_, offset, SEEK_SET) != offset) {
    chanPosition_ = -1;
    errno = EIO;
    return -1;
  }
  // A read that fails may still have consumed bytes: the position is
  // unknown until the next seek.
  chanPosition_ = -1;
  int got = Tcl_Read(chan_, buffer, count);
  if (got < 0) {
    errno = EIO;
    return -1;
  }
  chanPosition_ = offset + got;
  return got;
}

}  // namespace crapvfs
