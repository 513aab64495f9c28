// What the runtime reaches of Tcl and TclX beyond their public headers, in
// one place: Tcl's internal header for its records and internal functions,
// and the few declarations no header of theirs offers. Every use is listed
// here with its reason; a file that needs none of this includes tcl.h only.
#pragma once

// tclInt.h brings in Tcl's Unix port layer, which takes <unistd.h> only
// when Tcl's configure said so and otherwise declares read, write and
// unlink itself with char pointers: in C++ those are overloads of the
// system's functions, with C++ linkage, which a call with a char buffer
// then picks and the link cannot find. Linux has <unistd.h>.
#ifndef HAVE_UNISTD_H
#define HAVE_UNISTD_H 1
#endif

#include <tcl.h>

// Tcl 8.6's internal header, for
// - Namespace: the global namespace's command table, read directly at the
//   start (main/packshell.cc: asking through `info commands` cost a tenth
//   of the start);
// - struct Tcl_LoadHandle_, which tcl.h leaves opaque: the loader of
//   libraries from archive members fills one in for Tcl_FindSymbol and
//   unloading (crapvfs/load.cc);
// - from tclIntDecls.h, TclSetLibraryPath, TclGetLibraryPath and
//   TclpSetInitialEncodings (packshell::librarypath moves the library and
//   redoes the system encoding's choice from it), and TclSetPreInitScript
//   (the script Tcl_Init evaluates in every interpreter before it looks
//   for tclInit, which starts child interpreters from the archive).
#include "tclInt.h"
// Tcl's filesystem internals, for TclFSCwdPointerEquals: Tcl's own test of
// its current directory against a path, by string, which asks no
// filesystem and so is safe while a path is being claimed
// (crapvfs/filesystem.cc).
#include "tclFileSystem.h"

extern "C" {

// The link replaces TclpObjNormalizePath, Tcl's native path normalisation,
// with __wrap_TclpObjNormalizePath (ld --wrap, crapvfs/CMakeLists.txt;
// defined in crapvfs/paths.cc), which hands every path it does not answer
// itself to the original, named __real_TclpObjNormalizePath by the linker.
int __real_TclpObjNormalizePath(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                                int nextCheckpoint);
int __wrap_TclpObjNormalizePath(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                                int nextCheckpoint);

// TclX's command groups that provide `id` and `system`; tclExtend.h
// declares only TclX's package entry points, which create every command.
int TclX_IdInit(Tcl_Interp* interp);
int TclX_OsCmdsInit(Tcl_Interp* interp);

}  // extern "C"
