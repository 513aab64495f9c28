// The package "crapvfs": its initialisation and the script commands
// crapvfs::mount, crapvfs::unmount and crapvfs::nativepath (and
// crapvfs::elfinfo, elfinfo_command.cc), adapters that
// turn the archive core's results (core.h) into Tcl results.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "crapvfs/crapvfs.h"
#include "crapvfs/elfinfo_command.h"
#include "crapvfs/filesystem.h"
#include "crapvfs/native_copy.h"
#include "crapvfs/tcl_paths.h"

using namespace crapvfs;
using packshell::MemPtr;
using packshell::ObjRef;
using packshell::SetError;
using packshell::SetPosixError;

using packshell::NewStringObj;

namespace {

int ListMountsResult(Tcl_Interp* interp) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const MountInfo& mount : ListMounts()) {
    Tcl_ListObjAppendElement(nullptr, list, NewStringObj(mount.archivePath));
  }
  Tcl_SetObjResult(interp, list);
  return TCL_OK;
}

int QueryMount(Tcl_Interp* interp, const char* archivePath) {
  MemPtr<char> absArchive(AbsolutePath(archivePath));
  if (absArchive) {
    for (const MountInfo& mount : ListMounts()) {
      if (mount.archivePath == absArchive.get()) {
        Tcl_SetObjResult(interp, NewStringObj(mount.mountPoint));
        return TCL_OK;
      }
    }
  }
  return SetError(interp, codes::kArchiveNotMounted,
                  "archive not mounted by crapvfs");
}

int MountResult(Tcl_Interp* interp, const char* archivePath,
                const char* mountPoint) {
  if (mountPoint[0] == '\0') {
    return SetError(interp, codes::kMountPointEmpty,
                    "cannot mount an archive on an empty path");
  }
  MemPtr<char> absArchive(AbsolutePath(archivePath));
  MemPtr<char> absMount(AbsolutePath(mountPoint));
  if (!absArchive || !absMount) {
    return SetError(interp, codes::kPathNoCwd,
                    "cannot resolve a relative path: no current directory");
  }
  std::string archiveKey = absArchive.get();
  std::string mountKey = absMount.get();
  bool already;
  Status status = CheckMountPoint(archiveKey, mountKey, &already);
  if (already) return TCL_OK;
  if (!status.ok()) return SetError(interp, status);
  ObjRef archivePathObj(Tcl_NewStringObj(archivePath, -1));
  ArchiveHandle* handle = OpenArchiveHandle(interp, archivePathObj.get());
  if (!handle) return TCL_ERROR;
  status = MountArchive(archiveKey, mountKey, handle);
  if (!status.ok()) return SetError(interp, status);
  CrapvfsMountsChanged();
  Tcl_SetObjResult(interp, Tcl_NewStringObj(mountPoint, -1));
  return TCL_OK;
}

// Tcl's form of a failure to make a native path for `pathPtr`, with the
// status's error code.
int NativePathFailure(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                      const Status& status) {
  return SetError(
      interp, status,
      Tcl_ObjPrintf("couldn't make a native path for \"%s\": %s%s",
                    Tcl_GetString(pathPtr), packshell::Reason(status),
                    status.IsSystem() && status.errnoValue() == EFBIG
                        ? " (a native copy holds at most 512 MiB)"
                        : ""));
}
int NativePathFailure(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code) {
  return NativePathFailure(interp, pathPtr, Status::Errno(code));
}

// True when `key` names the directory the process itself stands in. A cd
// into an archive directory moves only Tcl's idea of the current directory;
// when that idea and the process agree, the directory is the native one
// (the process may have started there before a mount covered it), and an
// unmount gives it back instead of taking it away.
bool IsProcessDirectory(const char* key) {
  char native[PATH_MAX];
  if (!getcwd(native, sizeof native)) return false;
  MemPtr<char> nativeKey(AbsolutePath(native));
  return nativeKey && std::strcmp(nativeKey.get(), key) == 0;
}

int MountObjCmd(ClientData, Tcl_Interp* interp, int objc,
                Tcl_Obj* const objv[]) {
  if (objc > 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "?crapFile? ?mountPoint?");
    return TCL_ERROR;
  }
  return Crapvfs_Mount(interp, objc > 1 ? Tcl_GetString(objv[1]) : nullptr,
                       objc > 2 ? Tcl_GetString(objv[2]) : nullptr);
}

int UnmountObjCmd(ClientData, Tcl_Interp* interp, int objc,
                  Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "mountPoint");
    return TCL_ERROR;
  }
  return Crapvfs_Unmount(interp, Tcl_GetString(objv[1]));
}

const char* const kNativePathOptions[] = {"-release", nullptr};

int NativePathObjCmd(ClientData, Tcl_Interp* interp, int objc,
                     Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "?-release? path");
    return TCL_ERROR;
  }
  // A word before the path is an option, and -release the only one.
  int option;
  if (objc == 3 && Tcl_GetIndexFromObj(interp, objv[1], kNativePathOptions,
                                       "option", 0, &option) != TCL_OK) {
    return TCL_ERROR;
  }
  return NativePath(interp, objv[objc - 1], objc == 3);
}

}  // namespace

namespace crapvfs {

int NativePath(Tcl_Interp* interp, Tcl_Obj* pathPtr, bool release) {
  if (Tcl_FSGetFileSystemForPath(pathPtr) != &crapvfsFilesystem) {
    // The kernel opens it already; only a relative or unusual spelling
    // needs making absolute.
    if (release) return TCL_OK;
    Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(interp, pathPtr);
    if (!normalized) return NativePathFailure(interp, pathPtr, ENOENT);
    Tcl_SetObjResult(interp, normalized);
    return TCL_OK;
  }
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (release) {
    if (node) ReleaseNativeCopy(node);
    return TCL_OK;
  }
  if (!node) return NativePathFailure(interp, pathPtr, ENOENT);
  std::string path;
  Status status = NativeCopyPath(node, &path);
  if (!status.ok()) return NativePathFailure(interp, pathPtr, status);
  Tcl_SetObjResult(interp, NewStringObj(path));
  return TCL_OK;
}

}  // namespace crapvfs

int Crapvfs_SafeInit(Tcl_Interp* interp) {
  // Threads may load the package at once; the filesystem is registered once
  // for the process.
  static std::once_flag registered;
  std::call_once(registered, [] {
    Tcl_FSRegister(nullptr, &crapvfsFilesystem);
    CrapvfsInitTables();
  });
  Tcl_PkgProvide(interp, "crapvfs", "1.0");
  return TCL_OK;
}

int Crapvfs_Init(Tcl_Interp* interp) {
  if (Crapvfs_SafeInit(interp) != TCL_OK) return TCL_ERROR;
  if (!Tcl_IsSafe(interp)) {
    Tcl_CreateObjCommand(interp, "crapvfs::mount", MountObjCmd, nullptr,
                         nullptr);
    Tcl_CreateObjCommand(interp, "crapvfs::unmount", UnmountObjCmd, nullptr,
                         nullptr);
    Tcl_CreateObjCommand(interp, "crapvfs::nativepath", NativePathObjCmd,
                         nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "crapvfs::elfinfo", ElfInfoObjCmd, nullptr,
                         nullptr);
    Crapvfs_GuardOpen(interp);
  }
  return TCL_OK;
}

int Crapvfs_Mount(Tcl_Interp* interp, const char* archive,
                  const char* mountPoint) {
  if (!CrapvfsTablesReady() && Crapvfs_Init(interp) != TCL_OK) {
    return SetError(interp, codes::kCrapvfsInit,
                    "failed to initialize crapvfs");
  }
  if (!archive && !mountPoint) return ListMountsResult(interp);
  if (!archive) {
    return SetError(interp, codes::kArchiveMissing, "no archive to mount");
  }
  if (!mountPoint) return QueryMount(interp, archive);
  return MountResult(interp, archive, mountPoint);
}

int Crapvfs_Unmount(Tcl_Interp* interp, const char* mountPoint) {
  // Mount points are held in their key form: an absolute argument is matched
  // in the same form ("//", "." and ".." resolved), keeping a trailing "/".
  MemPtr<char> canonical(mountPoint[0] == '/' ? CanonicalPath("/", mountPoint)
                                              : packshell::StrDup(mountPoint));
  ObjRef cwd = ObjRef::Adopt(Tcl_FSGetCwd(nullptr));
  MemPtr<char> cwdKey(cwd ? AbsolutePath(Tcl_GetString(cwd.get())) : nullptr);
  bool cwdWasMounted = cwdKey && CoversKey(cwdKey.get()) &&
                       !IsProcessDirectory(cwdKey.get());
  // Matched before the tree is locked: no Tcl call is made while the tree
  // lock is held exclusively.
  std::vector<std::string> matched;
  for (const MountInfo& mount : ListMounts()) {
    if (Tcl_StringCaseMatch(canonical.get(), mount.mountPoint.c_str(), 0)) {
      matched.push_back(mount.mountPoint);
    }
  }
  int unmounted = UnmountMatching([&](const std::string& mountKey) {
    return std::find(matched.begin(), matched.end(), mountKey) !=
           matched.end();
  });
  if (unmounted == 0) {
    return SetError(interp, codes::kMountPointNotMounted,
                    Tcl_ObjPrintf("%s is not a crapvfs mount", mountPoint));
  }
  if (cwdWasMounted && !CoversKey(cwdKey.get())) {
    SetLostCwd(Tcl_GetString(cwd.get()));
  }
  CrapvfsMountsChanged();
  return TCL_OK;
}
