// The package "crapvfs": its initialisation and the script commands
// crapvfs::mount, crapvfs::unmount and crapvfs::nativepath.
#include <cstring>

#include "crapvfs/crapvfs.h"
#include "crapvfs/crapvfs_int.h"

using namespace crapvfs;

namespace {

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

int NativePathObjCmd(ClientData, Tcl_Interp* interp, int objc,
                     Tcl_Obj* const objv[]) {
  bool release = objc == 3 && std::strcmp(Tcl_GetString(objv[1]), "-release") == 0;
  if (objc != 2 && !release) {
    Tcl_WrongNumArgs(interp, 1, objv, "?-release? path");
    return TCL_ERROR;
  }
  return NativePath(interp, objv[objc - 1], release);
}

}  // namespace

int Crapvfs_SafeInit(Tcl_Interp* interp) {
  if (!CrapvfsTablesReady()) {
    Tcl_FSRegister(nullptr, &crapvfsFilesystem);
    CrapvfsInitTables();
  }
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
  }
  return TCL_OK;
}
