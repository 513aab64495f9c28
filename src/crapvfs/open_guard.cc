// The `open` command, guarded against a race inside Tcl that mounting opens.
//
// Tcl's native open looks up a path's filesystem twice: once to choose the
// filesystem (Tcl_FSOpenFileChannel), and again, inside the native open, to
// get the path's native form (Tcl_FSGetNativePath). When another thread
// mounts or unmounts in between, Tcl's filesystem epoch changes, the second
// look-up finds the archive filesystem where the first found the native
// one, and the native open fails with "filename is invalid on this
// platform" and no error code, for a path that was simply absent, or
// present, an instant before. Seen in 146 of 200,000 opens while another
// thread mounted and unmounted in a loop.
//
// The wrapper runs Tcl's own `open` again when it fails that way: each try
// looks the path up afresh, and one that no mount disturbs answers as it
// should (the member opens, or ENOENT). A name that is invalid in earnest
// (one holding a NUL) fails the same way every time and keeps its message.
#include <cstring>
#include <memory>

#include "crapvfs/crapvfs.h"

namespace {

// How many times Tcl's `open` is tried in all: each further try needs
// another mount to land inside the few instructions between Tcl's two
// look-ups.
constexpr int kOpenTries = 8;

constexpr char kRaceMessage[] = "filename is invalid on this platform";

// Tcl's own `open`, as the interpreter had it before the guard.
struct TclOpen {
  Tcl_ObjCmdProc* proc;
  ClientData clientData;
};

bool LostTheRace(Tcl_Interp* interp) {
  const char* result = Tcl_GetStringResult(interp);
  const size_t length = std::strlen(result);
  const size_t tail = sizeof kRaceMessage - 1;
  return length >= tail &&
         std::strcmp(result + length - tail, kRaceMessage) == 0;
}

int GuardedOpenObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                      Tcl_Obj* const objv[]) {
  const auto* tclOpen = static_cast<const TclOpen*>(clientData);
  int code = TCL_ERROR;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    if (attempt > 0) Tcl_ResetResult(interp);
    code = tclOpen->proc(tclOpen->clientData, interp, objc, objv);
    if (code == TCL_OK || !LostTheRace(interp)) break;
  }
  return code;
}

void FreeTclOpen(ClientData clientData) {
  delete static_cast<TclOpen*>(clientData);
}

}  // namespace

void Crapvfs_GuardOpen(Tcl_Interp* interp) {
  Tcl_CmdInfo info;
  // Only Tcl's own `open`, which has no delete procedure: one a script put
  // in its place is left alone, and so is the guard itself.
  if (!Tcl_GetCommandInfo(interp, "::open", &info) ||
      !info.isNativeObjectProc || info.objProc == GuardedOpenObjCmd ||
      info.deleteProc != nullptr) {
    return;
  }
  // The command keeps its identity (a rename or trace of `open` still
  // applies); only its procedure is put behind the guard.
  auto tclOpen =
      std::make_unique<TclOpen>(TclOpen{info.objProc, info.objClientData});
  info.objProc = GuardedOpenObjCmd;
  info.objClientData = tclOpen.get();
  info.deleteProc = FreeTclOpen;
  info.deleteData = tclOpen.get();
  if (Tcl_SetCommandInfo(interp, "::open", &info)) tclOpen.release();
}
