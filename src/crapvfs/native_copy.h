// Members as native paths (native_copy.cc): crapvfs::nativepath.
#pragma once

#include <tcl.h>

namespace crapvfs {

// crapvfs::nativepath: leaves in the interpreter's result a path that the
// kernel opens as `pathPtr`'s bytes. A native path comes back normalised; a
// member is decoded once into a sealed memory file, named by its
// /proc/PID/fd entry, which stays until its archive is unmounted (or
// `release`), and opens empty after. With `release` the member's copy is
// dropped and the result is empty. TCL_ERROR with Tcl's message and POSIX error code for a missing
// path, a directory, a member over the limit, or damaged data (the member
// reader's error); nothing partial is kept.
int NativePath(Tcl_Interp* interp, Tcl_Obj* pathPtr, bool release);

}  // namespace crapvfs
