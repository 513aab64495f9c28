// The sha1 command's entry point for the rest of the runtime.
#pragma once

#include <tcl.h>

// Creates the command "sha1" in `interp`. The table of descriptors behind it
// is made at the first call in the process and shared by every interpreter;
// later calls only create the command. Returns TCL_OK.
int Sha1_Init(Tcl_Interp* interp);
