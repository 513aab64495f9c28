// The environment settings that point Tcl and its extensions (and the
// runtime's child processes) at the libraries in the runtime's archive.
#pragma once

#include <tcl.h>

namespace packshell {
// Sets TCLLIBPATH, TCL_LIBRARY, TK_LIBRARY, ITCL_LIBRARY and TILE_LIBRARY
// to the archive's directories, keeping what they held. Call before the
// interpreter is created.
void SetLibraryEnvironment();
// Puts back what the settings held, through the interpreter's env array:
// for a start that could not mount the archive.
void RestoreLibraryEnvironment(Tcl_Interp* interp);
}  // namespace packshell
