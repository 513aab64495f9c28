// Tcl initialises a child interpreter with its own tclInit, which would look
// for init.tcl in directories of the host when the archive's is missing, and
// init.tcl then adds the host's package directories, one beside the
// executable and TCLLIBPATH to auto_path, and Tcl's module support the
// TCLx_y_TM_PATH directories: a child could load code from outside the
// archive. Tcl_Init has one hook that reaches every interpreter: a
// process-wide script it evaluates first. Ours loads a static package that
// defines the runtime's tclInit in the interpreter; Tcl_Init then runs it
// instead of its own. The main interpreter, which has its tclInit already,
// is left alone.
//
// Threads: the script and the static package are registered once, by the
// main thread's start and before any script can make a thread, and Tcl
// reads both in every later Tcl_Init (Thread's thread::create runs one in
// its new thread) without changing them. The child's tclInit works on its
// own interpreter alone and reads only constants, so interpreters of
// several threads may start at once.
#include "main/child_start.h"

#include <tcl.h>

#include "common/tcl_holders.h"
#include "common/tcl_internals.h"
#include "crapvfs/crapvfs.h"
#include "main/archive_layout.h"
#include "main/script_start.h"

namespace packshell {
namespace {

constexpr char kChildPackage[] = "packshellchild";
constexpr char kPreInitScript[] =
    "if {[namespace which -command tclInit] eq {}} {load {} packshellchild}";

// The child's tclInit: what the start does around the main interpreter's
// Tcl_Init. The child's library is the archive's, as the main
// interpreter's is, and init.tcl reads no TCLLIBPATH (SetLibraryVariables);
// the boot script leaves package and module paths in the archive. As at the
// start, a missing or failing boot script does not fail the child.
int ChildTclInitObjCmd(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_DeleteCommand(interp, "tclInit");
  SetLibraryVariables(interp);
  if (SourceInitScript(interp) != TCL_OK) return TCL_ERROR;
  ObjRef bootScript(Tcl_NewStringObj(kBootScript, -1));
  EvalScriptFile(interp, bootScript.get());
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int ChildStartInit(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "tclInit", ChildTclInitObjCmd, nullptr,
                       nullptr);
  // Any interpreter may open paths that a mount of another thread moves.
  Crapvfs_GuardOpen(interp);
  return TCL_OK;
}

}  // namespace

void PrepareChildStarts() {
  Tcl_StaticPackage(nullptr, kChildPackage, ChildStartInit, nullptr);
  TclSetPreInitScript(kPreInitScript);
}

}  // namespace packshell
