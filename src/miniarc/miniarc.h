// The archive-writing package's entry points for the rest of the runtime:
// its initialisation, which packshell::loadMiniarc runs, and the test of
// whether a path lies in a virtual filesystem.
#pragma once

#include <tcl.h>

// Gives `interp` the sha1 command and the package's commands, and provides
// its packages (all version 0.1). Serves as the init function of the static
// package "miniarc", so that `load {} miniarc child` works once
// packshell::loadMiniarc has run. Returns TCL_OK.
int Miniarc_Init(Tcl_Interp* interp);

// Nonzero when `pathPtr`, a path whose existence the caller has established,
// lies in a virtual filesystem: one whose type name contains "vfs" in any
// case, such as the archive filesystem ("crapvfs"). Zero for native paths.
int Miniarc_PathIsInVFS(Tcl_Obj* pathPtr);
