// Process entry of packshell-tk: the runtime with Tk 8.6 linked in and
// registered as a static package, its script library in the archive's
// lib/tk. Tk loads only when a script asks for it; once the start-up script
// (or a wrapped main.tcl) has run, the main loop Tk installs while loading
// serves events until the main window is gone, as in Tk's own shell.
#include <tcl.h>
#include <tk.h>

#include "main/archive_layout.h"
#include "main/packshell.h"

namespace {

using packshell::kTkLibrary;

// Tk_Init, with Tk's script library fixed to the archive's copy. Tk looks
// for tk.tcl in the directory `tk_library` names and, when it is unset, in
// TK_LIBRARY's, the host's installed directory and places near the
// executable; with the variable set it looks nowhere else, so a damaged
// library fails the load instead of quietly taking the host's. A script
// that set tk_library itself keeps its choice.
int InitTk(Tcl_Interp* interp) {
  if (!Tcl_GetVar2(interp, "tk_library", nullptr, TCL_GLOBAL_ONLY)) {
    Tcl_SetVar2(interp, "tk_library", nullptr, kTkLibrary, TCL_GLOBAL_ONLY);
  }
  return Tk_Init(interp);
}

// Registers Tk for every interpreter of the process (`load {} Tk`, which
// lib/tk/pkgIndex.tcl names), then starts as the plain runtime does. The
// registration happens once, in the main thread's start before any script
// runs; Tcl keeps the list of static packages under its own lock, so that
// interpreters of other threads may load Tk (one Tk per thread, as Tk
// itself requires).
int StartupWithTk(Tcl_Interp* interp) {
  Tcl_StaticPackage(nullptr, "Tk", InitTk, Tk_SafeInit);
  return Packshell_Startup(interp);
}

}  // namespace

int main(int argc, char** argv) {
  return packshell::ShellMain(argc, argv, StartupWithTk);
}
