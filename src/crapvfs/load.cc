// The driver's load procedure: native extensions load straight out of an
// archive. The member's bytes go into an anonymous memory file, which the
// dynamic loader maps through /proc/self/fd, so nothing is written to any
// filesystem (Tcl's own way copies the library to a file in /tmp first, which
// fails where /tmp is noexec, read-only or full, and leaves the copy behind
// when the process is killed in between). A member is mapped once for the
// process however many threads, interpreters or paths load it (the library
// table of the archive core, library_table.cc).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/alloc.h"
#include "common/tcl_internals.h"
#include "common/tcl_result.h"
#include "crapvfs/channel.h"
#include "crapvfs/filesystem.h"
#include "crapvfs/load.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemFree;
using packshell::MemPtr;

namespace {

// Bytes moved from the member channel to the memory file per step. The
// channel decodes straight into this buffer (Tcl_ReadRaw bypasses Tcl's own
// 4 KiB buffers); larger steps made no measurable difference.
constexpr int kCopyStep = 262144;

// The /proc name the loader knows a memory file by: "/proc/self/fd/N".
constexpr size_t kLoaderNameSize = 40;

// One load of a library from an archive. Tcl holds it as the load handle:
// the handle's clientData points back at the record, and the unload
// procedure frees it.
struct ArchiveLibrary {
  struct Tcl_LoadHandle_ handle;  // first, so that the handle is the record
  LoadedLibrary* shared;          // holds a reference on the mapped library
  char* archivePath;              // the path `load` was given; MemAlloc
};

// The name the dynamic loader gives an object in its messages, replaced by
// the archive path: a script sees the path it asked for, never /proc.
std::string LoaderMessage(const char* loaderName, const char* archivePath) {
  const char* reason = dlerror();
  std::string text = reason ? reason : "unknown error";
  const size_t nameLength = std::strlen(loaderName);
  size_t at = 0;
  while ((at = text.find(loaderName, at)) != std::string::npos) {
    // "/proc/self/fd/5" must not match the start of "/proc/self/fd/57".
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

void* FindSymbol(Tcl_Interp* interp, Tcl_LoadHandle loadHandle,
                 const char* symbol) {
  auto* library = static_cast<ArchiveLibrary*>(loadHandle->clientData);
  dlerror();
  void* address = dlsym(library->shared->loaded, symbol);
  if (!address && interp) {
    // Tcl's own message and error code for a missing symbol.
    packshell::SetErrorResult(
        interp,
        Tcl_ObjPrintf(
            "cannot find symbol \"%s\": %s", symbol,
            LoaderMessage(library->shared->loaderName.c_str(),
                          library->archivePath)
                .c_str()));
    Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "LOAD_SYMBOL", symbol, nullptr);
  }
  return address;
}

void UnloadFile(Tcl_LoadHandle loadHandle) {
  auto* library = static_cast<ArchiveLibrary*>(loadHandle->clientData);
  ReleaseLibrary(library->shared);
  MemFree(library->archivePath);
  MemFree(library);
}

// Makes the loader's name for the memory file `*fd` unique among the objects
// already loaded. The loader answers a dlopen of a name it has loaded before
// with that object, without opening the file; and descriptor numbers are
// reused once closed, so the second library loaded from an archive would
// otherwise come back as the first (or as one that dlclose could not remove).
// Moves the file to a higher descriptor while its name is taken. False, with
// errno set, when no name can be had.
bool ClaimLoaderName(int* fd, char* loaderName, size_t size) {
  for (;;) {
    std::snprintf(loaderName, size, "/proc/self/fd/%d", *fd);
    void* earlier = dlopen(loaderName, RTLD_LAZY | RTLD_NOLOAD);
    if (!earlier) return true;
    dlclose(earlier);
    int higher = fcntl(*fd, F_DUPFD_CLOEXEC, *fd + 1);
    if (higher < 0) return false;
    close(*fd);
    *fd = higher;
  }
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

// Tells Tcl to copy the library to a temporary native file and load that.
int AskForTclsCopy() {
  Tcl_SetErrno(EXDEV);
  return TCL_ERROR;
}

// Test-only: PACKSHELL_TEST_LOAD_FALLBACK set to anything but "" or "0"
// sends every load to Tcl's copy, so that tests and benchmarks can compare
// the two ways in one process. Read at each load, which costs nothing beside
// the load itself.
bool FallbackForced() {
  const char* value = std::getenv("PACKSHELL_TEST_LOAD_FALLBACK");
  return value && *value && std::strcmp(value, "0") != 0;
}

enum class MapResult { kOk, kAskForTclsCopy, kReadFailed, kRefused };

// Copies the member at `pathPtr` into a memory file and maps it. On kOk
// `*loaded` is what dlopen returned and `loaderName` the name the loader
// knows it by; on kReadFailed and kRefused the interpreter's result says why
// (where there is one).
MapResult MapMember(Tcl_Interp* interp, Tcl_Obj* pathPtr, int flags,
                    void** loaded, char* loaderName) {
  // The memory file's name shows in /proc/<pid>/maps as "/memfd:NAME".
  const char* path = Tcl_GetString(pathPtr);
  const char* slash = std::strrchr(path, '/');
  // The kernel takes names of up to 249 bytes.
  std::string tail = std::string(slash ? slash + 1 : path).substr(0, 200);
  int fd = memfd_create(tail.c_str(), MFD_CLOEXEC);
  if (fd < 0) return MapResult::kAskForTclsCopy;  // an old kernel, a sandbox

  struct stat st;
  if (!ClaimLoaderName(&fd, loaderName, kLoaderNameSize) ||
      stat(loaderName, &st) != 0) {
    close(fd);  // no /proc, or no room for a descriptor
    return MapResult::kAskForTclsCopy;
  }

  switch (CopyMember(interp, pathPtr, fd)) {
    case CopyResult::kOk:
      break;
    case CopyResult::kReadFailed:
      close(fd);
      return MapResult::kReadFailed;
    case CopyResult::kWriteFailed:
      close(fd);  // out of memory for the copy: a native file may still do
      return MapResult::kAskForTclsCopy;
  }

  if (!SegmentsWithinFile(fd)) {
    close(fd);
    packshell::SetError(interp, codes::kLoadTruncated,
                        Tcl_ObjPrintf("couldn't load file \"%s\": %s: ELF "
                                      "load segment past end of file",
                                      path, path));
    return MapResult::kRefused;
  }

  dlerror();
  *loaded =
      dlopen(loaderName, (flags & TCL_LOAD_GLOBAL ? RTLD_GLOBAL : RTLD_LOCAL) |
                             (flags & TCL_LOAD_LAZY ? RTLD_LAZY : RTLD_NOW));
  if (!*loaded) {
    std::string reason = LoaderMessage(loaderName, path);
    close(fd);
    // Tcl's own message for a library the loader refuses.
    packshell::SetError(
        interp, codes::kLoadRefused,
        Tcl_ObjPrintf("couldn't load file \"%s\": %s", path, reason.c_str()));
    return MapResult::kRefused;
  }
  // The mapping keeps the memory file alive; the descriptor is not needed.
  close(fd);
  return MapResult::kOk;
}

}  // namespace

int LoadFile(Tcl_Interp* interp, Tcl_Obj* pathPtr, Tcl_LoadHandle* handlePtr,
             Tcl_FSUnloadFileProc** unloadProcPtr, int flags) {
  if (FallbackForced()) return AskForTclsCopy();
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (!node) {
    // Below a mount point, where the native filesystem is hidden. Tcl's own
    // message for a library it cannot read.
    return packshell::SetPosixError(
        interp, ENOENT,
        Tcl_ObjPrintf("couldn't load library \"%s\": %s",
                      Tcl_GetString(pathPtr), Tcl_ErrnoMsg(ENOENT)));
  }

  const char* path = Tcl_GetString(pathPtr);
  ArchiveHandle* archive = RetainNodeHandle(node);
  LibraryKey key = {archive->device(),
                    archive->inode(),
                    archive->fileSize(),
                    archive->fileTime().tv_sec,
                    archive->fileTime().tv_nsec,
                    archive->baseOffset(),
                    node->offset,
                    node->compressedSize};
  archive->Release();
  // How a failed mapping ends: Tcl's copy, or an error with this errno.
  bool askForTclsCopy = false;
  int failure = 0;
  LoadedLibrary* shared = AcquireLibrary(key, [&]() -> LoadedLibrary* {
    void* loaded = nullptr;
    char loaderName[kLoaderNameSize];
    switch (MapMember(interp, pathPtr, flags, &loaded, loaderName)) {
      case MapResult::kOk: {
        auto* library = new LoadedLibrary;
        library->loaded = loaded;
        library->loaderName = loaderName;
        library->global = (flags & TCL_LOAD_GLOBAL) != 0;
        return library;
      }
      case MapResult::kAskForTclsCopy:
        askForTclsCopy = true;
        return nullptr;
      case MapResult::kReadFailed:
        failure = EIO;
        return nullptr;
      case MapResult::kRefused:
        failure = ENOEXEC;
        return nullptr;
    }
    return nullptr;
  });
  if (!shared) {
    if (askForTclsCopy) return AskForTclsCopy();
    Tcl_SetErrno(failure);
    return TCL_ERROR;
  }
  PromoteLibrary(shared, (flags & TCL_LOAD_GLOBAL) != 0);

  auto* library =
      static_cast<ArchiveLibrary*>(MemAlloc(sizeof(ArchiveLibrary)));
  library->handle.clientData = library;
  library->handle.findSymbolProcPtr = FindSymbol;
  library->handle.unloadFileProcPtr = UnloadFile;
  library->shared = shared;
  library->archivePath = packshell::StrDup(path);
  *handlePtr = &library->handle;
  *unloadProcPtr = UnloadFile;
  return TCL_OK;
}

}  // namespace crapvfs
