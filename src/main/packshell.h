// Start-up of the runtime: the application-initialisation hook that Tcl_Main
// runs, and the package initialisation that gives an interpreter the
// runtime's own commands.
#pragma once

#include <tcl.h>

namespace packshell {
// The start-up script main names so that Tcl_MainEx leaves every argument
// alone; the start-up hook replaces it.
inline constexpr char kCommandLinePending[] = "<command line pending>";
// Runs the process as Tcl's shell (Tcl_MainEx) with `startup` as its
// application-initialisation hook: Packshell_Startup, or a hook that does
// more and then calls it. Tcl_MainEx ends the process; the return value is
// only there for main.
int ShellMain(int argc, char** argv, Tcl_AppInitProc* startup);
}  // namespace packshell

// Tcl_MainEx's hook: registers the runtime's commands, mounts the
// executable's own archive at /packshellvfs, points Tcl's library there, runs
// Tcl_Init and the boot script (which see every argument in argv), and names
// /packshellvfs/main.tcl as the start-up script when the boot script
// declares the executable wrapped; main.tcl then sees every argument in argv
// too. Otherwise the command line is read as Tcl's shell reads it (a script
// name, or "-encoding name script"), also when start-up fails.
int Packshell_Startup(Tcl_Interp* interp);

// Gives an interpreter crapvfs, packshell::librarypath,
// packshell::loadMiniarc, and TclX's id, system and tclx_system, and
// registers the static packages "packshell" and "miniarc" for the whole
// process, so that `load {} packshell` and `load {} miniarc` work in any
// interpreter of any thread once the start has run it. Interpreters of
// several threads may call it at once.
int Packshell_Init(Tcl_Interp* interp);
