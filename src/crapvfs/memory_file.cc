// Copying a member into a memory file for the loader (memory_file.h).
#include "crapvfs/memory_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/error_codes.h"
#include "common/tcl_result.h"
#include "crapvfs/core.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemPtr;

namespace {

// Bytes moved from the member channel to the memory file per step. The
// channel decodes straight into this buffer (Tcl_ReadRaw bypasses Tcl's own
// 4 KiB buffers); larger steps made no measurable difference.
constexpr int kCopyStep = 262144;

// Puts the memory file `*fd` on a slot (core.h) and makes the loader's name
// for it, "/proc/PID/fd/N", unique among the objects already loaded. The
// name is one that opens the file from any process: the loader records it,
// and a debugger attached to this process opens it in its own (a
// /proc/self name there is the debugger's own descriptor N, perhaps a pipe
// it then waits on forever). The loader answers a dlopen of a name it has
// loaded before with that object, without opening the file, and a number
// given back may come round again while an object that could not be
// unloaded still bears its name: such a number is passed over. False, with
// errno set, when no name can be had.
bool ClaimLoaderName(int* fd, char* loaderName, size_t size) {
  *fd = MoveToSlot(*fd);
  std::vector<int> passedOver;
  bool claimed = true;
  for (;;) {
    std::snprintf(loaderName, size, "%s", ProcFdPath(*fd).c_str());
    void* earlier = dlopen(loaderName, RTLD_LAZY | RTLD_NOLOAD);
    if (!earlier) break;
    dlclose(earlier);
    // Held until a name is found, so that the next slot is another.
    passedOver.push_back(*fd);
    int other = fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (other < 0) {
      claimed = false;
      *fd = -1;
      break;
    }
    *fd = MoveToSlot(other);
  }
  int saved = errno;
  if (!claimed) {
    // The file itself stays open on the first number, for the caller.
    *fd = passedOver.front();
    passedOver.erase(passedOver.begin());
  }
  for (int number : passedOver) ReleaseSlot(number);
  errno = saved;
  return claimed;
}

enum class CopyResult { kOk, kReadFailed, kWriteFailed };

// Copies the member at `pathPtr` through its channel into `fd`. On
// kReadFailed the interpreter's result says why (where there is one).
CopyResult CopyMember(Tcl_Interp* interp, Tcl_Obj* pathPtr, int fd) {
  Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, pathPtr, "r", 0);
  if (!chan) return CopyResult::kReadFailed;
  Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
  MemPtr<char> buffer(static_cast<char*>(MemAlloc(kCopyStep)));
  CopyResult result = CopyResult::kOk;
  for (;;) {
    int count = Tcl_ReadRaw(chan, buffer.get(), kCopyStep);
    if (count < 0) {
      if (interp) {
        const char* path = Tcl_GetString(pathPtr);
        int code = Tcl_GetErrno();
        packshell::SetPosixError(
            interp, code,
            Tcl_ObjPrintf("couldn't load file \"%s\": error reading \"%s\": %s",
                          path, path, Tcl_ErrnoMsg(code)));
      }
      result = CopyResult::kReadFailed;
      break;
    }
    if (count == 0) break;
    if (!WriteAll(fd, buffer.get(), count)) {
      result = CopyResult::kWriteFailed;
      break;
    }
  }
  Tcl_Close(nullptr, chan);
  return result;
}

// False when `fd` holds a 64-bit ELF object one of whose load segments
// reaches past the end of the file: a library cut short. The loader maps such
// a segment all the same, and the process dies of SIGBUS when it first
// touches the missing part (so does a native load of the same file). Anything
// else is left for the loader to judge.
bool SegmentsWithinFile(int fd) {
  struct stat st;
  Elf64_Ehdr header;
  if (fstat(fd, &st) != 0 ||
      pread(fd, &header, sizeof header, 0) != sizeof header ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (header.e_phoff > size ||
      header.e_phnum * sizeof(Elf64_Phdr) > size - header.e_phoff) {
    return false;
  }
  for (int i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr segment;
    if (pread(fd, &segment, sizeof segment,
              static_cast<off_t>(header.e_phoff + i * sizeof segment)) !=
        sizeof segment) {
      return false;
    }
    if (segment.p_type == PT_LOAD &&
        (segment.p_offset > size ||
         segment.p_filesz > size - segment.p_offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace

MemoryFileResult CopyToMemoryFile(Tcl_Interp* interp, Tcl_Obj* pathPtr, int* fd,
                                  char* loaderName) {
  // The memory file's name shows in /proc/<pid>/maps as "/memfd:NAME".
  const char* path = Tcl_GetString(pathPtr);
  const char* slash = std::strrchr(path, '/');
  // The kernel takes names of up to 249 bytes.
  std::string tail = std::string(slash ? slash + 1 : path).substr(0, 200);
  *fd = memfd_create(tail.c_str(), MFD_CLOEXEC);
  if (*fd < 0)
    return MemoryFileResult::kUnavailable;  // an old kernel, a sandbox

  struct stat st;
  if (!ClaimLoaderName(fd, loaderName, kLoaderNameSize) ||
      stat(loaderName, &st) != 0) {
    close(*fd);  // no /proc, or no room for a descriptor
    return MemoryFileResult::kUnavailable;
  }

  switch (CopyMember(interp, pathPtr, *fd)) {
    case CopyResult::kOk:
      break;
    case CopyResult::kReadFailed:
      close(*fd);
      return MemoryFileResult::kReadFailed;
    case CopyResult::kWriteFailed:
      close(*fd);  // out of memory for the copy
      return MemoryFileResult::kUnavailable;
  }

  if (!SegmentsWithinFile(*fd)) {
    close(*fd);
    packshell::SetError(interp, codes::kLoadTruncated,
                        Tcl_ObjPrintf("couldn't load file \"%s\": %s: ELF "
                                      "load segment past end of file",
                                      path, path));
    return MemoryFileResult::kRefused;
  }
  return MemoryFileResult::kOk;
}

// The name the dynamic loader gives an object in its messages, replaced by
// the archive path: a script sees the path it asked for, never /proc.
std::string LoaderMessage(const char* loaderName, const char* archivePath) {
  const char* reason = dlerror();
  std::string text = reason ? reason : "unknown error";
  const size_t nameLength = std::strlen(loaderName);
  size_t at = 0;
  while ((at = text.find(loaderName, at)) != std::string::npos) {
    // "/proc/PID/fd/5" must not match the start of "/proc/PID/fd/57".
    const size_t end = at + nameLength;
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, nameLength, archivePath);
    at += std::strlen(archivePath);
  }
  return text;
}

}  // namespace crapvfs
