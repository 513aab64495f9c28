// The archive filesystem's entry points for the rest of the runtime: package
// initialisation and the mounting of CRAP archives into Tcl's file name space.
#pragma once

#include <tcl.h>

// Registers the archive filesystem once per process and provides the package
// "crapvfs" 1.0; creates crapvfs::mount and crapvfs::unmount unless `interp`
// is safe.
int Crapvfs_Init(Tcl_Interp* interp);
// The same without the commands.
int Crapvfs_SafeInit(Tcl_Interp* interp);

// With neither string: the interpreter's result lists every mounted archive.
// With `archive` alone: the result is the mount point of that archive.
// With both: mounts `archive` at `mountPoint`; the result is `mountPoint`.
// A mount point without an archive is an error. TCL_ERROR leaves the reason
// in the result.
int Crapvfs_Mount(Tcl_Interp* interp, const char* archive,
                  const char* mountPoint);

// Unmounts every archive whose mount point, taken as a glob pattern, matches
// `mountPoint`. `interp` may be null; then no message is left.
int Crapvfs_Unmount(Tcl_Interp* interp, const char* mountPoint);

// Puts the interpreter's `open` behind a guard that tries Tcl's own again
// when another thread's mount or unmount, landing between Tcl's two
// look-ups of the path's filesystem, made it fail with "filename is invalid
// on this platform" (open_guard.cc). Call in every interpreter the runtime
// starts; a second call changes nothing.
void Crapvfs_GuardOpen(Tcl_Interp* interp);
