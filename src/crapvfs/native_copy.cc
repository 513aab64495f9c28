// Archive members as paths the kernel can open, for code that opens files
// itself (a library, a program started with exec): each member asked for is
// decoded once into an anonymous memory file, sealed against any change, and
// named by this process's /proc/PID/fd entry. Nothing is written to any
// filesystem, so a read-only or noexec /tmp changes nothing and a killed
// process leaves nothing behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/tcl_result.h"
#include "crapvfs/crapvfs_int.h"

namespace crapvfs {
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

// The copies made so far, by node. Never freed: copies stay until their
// archive is unmounted or the process ends.
std::unordered_map<CrapvfsFile*, NativeCopy>& Copies() {
  static auto* copies = new std::unordered_map<CrapvfsFile*, NativeCopy>;
  return *copies;
}

void Forget(std::unordered_map<CrapvfsFile*, NativeCopy>::iterator it) {
  CrapvfsFile* node = it->first;
  close(it->second.fd);
  Copies().erase(it);
  CrapvfsFileRelease(node);
}

// Writes all of `count` bytes; false with errno set when the file refuses.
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

// Decodes the member into `fd`. 0, or the errno of the failure: the member
// reader's for damaged data, the memory file's when it cannot grow.
int CopyInto(int fd, CrapvfsFile* node) {
  ArchiveHandle* archive = node->archive->handle;
  if (!archive->StillIntact()) return EIO;
  MemberExtent member = {node->method, node->offset, node->compressedSize,
                         node->uncompressedSize};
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
int MakeCopy(CrapvfsFile* node) {
  // The name shows in /proc/PID/fd and /proc/PID/maps as "/memfd:NAME".
  std::string name = Tcl_GetString(node->name.get());
  name = name.substr(name.rfind('/') + 1).substr(0, 200);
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

// Tcl's form of a failure about `pathPtr`, with the POSIX error code.
int Fail(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code,
         const char* detail = nullptr) {
  Tcl_SetErrno(code);
  const char* reason = Tcl_PosixError(interp);
  packshell::SetErrorResult(
      interp, Tcl_ObjPrintf("couldn't make a native path for \"%s\": %s%s",
                            Tcl_GetString(pathPtr), reason,
                            detail ? detail : ""));
  return TCL_ERROR;
}

}  // namespace

int NativePath(Tcl_Interp* interp, Tcl_Obj* pathPtr, bool release) {
  if (Tcl_FSGetFileSystemForPath(pathPtr) != &crapvfsFilesystem) {
    // The kernel opens it already; only a relative or unusual spelling
    // needs making absolute.
    if (release) return TCL_OK;
    Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(interp, pathPtr);
    if (!normalized) return Fail(interp, pathPtr, ENOENT);
    Tcl_SetObjResult(interp, normalized);
    return TCL_OK;
  }
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
  auto& copies = Copies();
  auto known = node ? copies.find(node) : copies.end();
  if (release) {
    if (known != copies.end()) Forget(known);
    return TCL_OK;
  }
  if (known != copies.end()) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(known->second.path.c_str(), -1));
    return TCL_OK;
  }
  if (!node) return Fail(interp, pathPtr, ENOENT);
  if (node->isDirectory) return Fail(interp, pathPtr, EISDIR);
  if (node->uncompressedSize > kNativeCopyLimit) {
    return Fail(interp, pathPtr, EFBIG, " (a native copy holds at most 512 MiB)");
  }
  int fd = MakeCopy(node);
  if (fd < 0) return Fail(interp, pathPtr, errno);
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/fd/%d",
                static_cast<long>(getpid()), fd);
  CrapvfsFileRetain(node);
  copies.emplace(node, NativeCopy{fd, path});
  Tcl_SetObjResult(interp, Tcl_NewStringObj(path, -1));
  return TCL_OK;
}

void ReleaseNativeCopies(const CrapvfsArchive* archive) {
  auto& copies = Copies();
  for (auto it = copies.begin(); it != copies.end();) {
    auto next = std::next(it);
    if (it->first->archive == archive) Forget(it);
    it = next;
  }
}

}  // namespace crapvfs
