// Loading native libraries from archives without writing a file (load.cc).
#pragma once

#include <tcl.h>

namespace crapvfs {

// The driver's load procedure, of the form Tcl 8.6 calls it in (the record's
// slot type lacks `flags`): loads the library at the archive path `pathPtr`
// without writing a file, through an anonymous memory file. `flags` are
// Tcl's TCL_LOAD_GLOBAL and TCL_LOAD_LAZY, honoured as Tcl's native loader
// does. On TCL_OK `*handlePtr` is a handle that resolves symbols, unloaded
// (dlclose, record freed) through `*unloadProcPtr`, which Tcl calls once.
// TCL_ERROR with errno EXDEV asks Tcl to copy the library to a temporary
// native file and load that instead: done when the kernel offers no memory
// files or /proc is not mounted. Any other TCL_ERROR leaves Tcl's usual
// message in the interpreter's result (where there is one), naming `pathPtr`.
//
// Test-only: with PACKSHELL_TEST_LOAD_FALLBACK set to a value other than ""
// or "0", every load asks for Tcl's copy.
//
// Libraries that depend on one another: the loader resolves a library's
// undefined symbols against those of libraries loaded with `load -global`,
// and a dependency that the library names (DT_NEEDED) against a library
// already loaded whose SONAME is that name; those the archive carries are
// mapped first (carried_libraries.h).
int LoadFile(Tcl_Interp* interp, Tcl_Obj* pathPtr, Tcl_LoadHandle* handlePtr,
             Tcl_FSUnloadFileProc** unloadProcPtr, int flags);

}  // namespace crapvfs
