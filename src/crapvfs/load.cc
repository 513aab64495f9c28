// The driver's load procedure: native extensions load straight out of an
// archive. The member's bytes go into an anonymous memory file, which the
// dynamic loader maps through /proc/PID/fd, so nothing is written to any
// filesystem (Tcl's own way copies the library to a file in /tmp first, which
// fails where /tmp is noexec, read-only or full, and leaves the copy behind
// when the process is killed in between). A member is mapped once for the
// process however many threads, interpreters or paths load it (the library
// table of the archive core, library_table.cc).
#include "crapvfs/load.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/alloc.h"
#include "common/tcl_internals.h"
#include "common/tcl_result.h"
#include "crapvfs/carried_libraries.h"
#include "crapvfs/filesystem.h"
#include "crapvfs/memory_file.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemFree;

namespace {

// One load of a library from an archive. Tcl holds it as the load handle:
// the handle's clientData points back at the record, and the unload
// procedure frees it.
struct ArchiveLibrary {
  struct Tcl_LoadHandle_ handle;  // first, so that the handle is the record
  LoadedLibrary* shared;          // holds a reference on the mapped library
  char* archivePath;              // the path `load` was given; MemAlloc
};

void* FindSymbol(Tcl_Interp* interp, Tcl_LoadHandle loadHandle,
                 const char* symbol) {
  auto* library = static_cast<ArchiveLibrary*>(loadHandle->clientData);
  dlerror();
  void* address = dlsym(library->shared->loaded, symbol);
  if (!address && interp) {
    // Tcl's own message and error code for a missing symbol.
    packshell::SetErrorResult(
        interp, Tcl_ObjPrintf("cannot find symbol \"%s\": %s", symbol,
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

// Copies the member at `pathPtr` into a memory file and maps it, after the
// libraries it needs that its archive carries. On kOk `*loaded` is what
// dlopen returned, `loaderName` the name the loader knows it by and `*fd`
// the memory file that name opens; on kReadFailed and kRefused the
// interpreter's result says why (where there is one).
MapResult MapMember(Tcl_Interp* interp, Tcl_Obj* pathPtr, int flags,
                    void** loaded, char* loaderName, int* fdOut) {
  int fd = -1;
  switch (CopyToMemoryFile(interp, pathPtr, &fd, loaderName)) {
    case MemoryFileResult::kOk:
      break;
    case MemoryFileResult::kUnavailable:
      return MapResult::kAskForTclsCopy;
    case MemoryFileResult::kReadFailed:
      return MapResult::kReadFailed;
    case MemoryFileResult::kRefused:
      return MapResult::kRefused;
  }

  if (!MapCarriedDependencies(interp, pathPtr, fd)) {
    close(fd);
    return MapResult::kRefused;
  }

  const char* path = Tcl_GetString(pathPtr);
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
  *fdOut = fd;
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
    int fd = -1;
    switch (MapMember(interp, pathPtr, flags, &loaded, loaderName, &fd)) {
      case MapResult::kOk: {
        auto* library = new LoadedLibrary;
        library->loaded = loaded;
        library->loaderName = loaderName;
        library->fd = fd;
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
