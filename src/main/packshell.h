// Start-up of the runtime: the application-initialisation hook that Tcl_Main
// runs, and the package initialisation that gives an interpreter the
// runtime's own commands.
#pragma once

#include <tcl.h>

namespace packshell {
// argv[0] exactly as main received it; set once, before Tcl_Main runs.
extern const char* argv0;
}  // namespace packshell

// Tcl_Main's hook: registers the runtime's commands, mounts the executable's
// own archive at /packshellvfs, points Tcl's library there, runs Tcl_Init and
// the boot script, and names /packshellvfs/main.tcl as the start-up script
// when the boot script declares the executable wrapped.
int Packshell_Startup(Tcl_Interp* interp);

// Gives an interpreter crapvfs, packshell::librarypath,
// packshell::loadMiniarc, and TclX's id, system and tclx_system.
int Packshell_Init(Tcl_Interp* interp);
