// The Tcl side of the archive filesystem: the filesystem driver, the member
// channels and the commands, adapters over the archive core (core.h), which
// holds everything the threads of the process share.
#pragma once

#include <tcl.h>

#include <string>
#include <string_view>

#include "crapvfs/core.h"

namespace crapvfs {

// Leave Tcl's "couldn't open" message about `pathPtr` in the interpreter's
// result, where there is one, with the failed status's reason (the system's
// message for an errno) and its errorCode (the POSIX triple for an errno).
void SetOpenError(Tcl_Interp* interp, Tcl_Obj* pathPtr, const Status& status);
void SetOpenErrno(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code);

// Opens the archive that `pathPtr` names: a native file, or a member of a
// mounted archive. A handle with one reference, or null with Tcl's
// "couldn't open" message in the interpreter's result (where there is one).
ArchiveHandle* OpenArchiveHandle(Tcl_Interp* interp, Tcl_Obj* pathPtr);

// ---------------------------------------------------------------------------
// Paths (paths.cc). Strings returned as char* come from MemAlloc and are
// freed with MemFree.

// `rel` resolved against the directory `base`, textually.
char* CanonicalPath(const char* base, const char* rel);
// The key form of a path: resolved against Tcl's current directory when it
// is relative, with ".", ".." and repeated "/" resolved textually and no
// trailing "/" (so the root's key form is empty). Null when the path is
// relative and there is no current directory.
char* AbsolutePath(const char* path);

// ---------------------------------------------------------------------------
// Filesystem driver (filesystem.cc)

extern const Tcl_Filesystem crapvfsFilesystem;

// Tells Tcl that the set of mounts changed, so that it claims every path
// afresh. Never called with the tree lock held.
void CrapvfsMountsChanged();

// The node claimed in the path object (no reference taken: the path object
// holds one), or none when it is stale.
CrapvfsNode* GetCrapvfsNode(Tcl_Obj* pathPtr);
// 1 when the node passes the glob type filter (null passes everything).
int CrapvfsNodeMatchesType(const CrapvfsNode* node, Tcl_GlobTypeData* types);
// True when the path in key form `key` lies at or below a mount point.
// Asks nothing of Tcl or of the kernel.
bool CrapvfsCoversKey(std::string_view key);
// Remembers Tcl's current directory `cwdKey` (key form) as one an unmount
// took away: paths at and below it are claimed as missing until Tcl moves.
void SetLostCwd(const std::string& cwdKey);

// Set up once per process by Crapvfs_SafeInit.
bool CrapvfsTablesReady();
void CrapvfsInitTables();

// ---------------------------------------------------------------------------
// Member channels (channel.cc)

// Opens the member or directory that `pathPtr` claims as a read-only channel,
// whatever `mode` asks. None, with Tcl's message about the archive file in
// the interpreter's result where there is one, when it cannot be opened.
Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode,
                            int permissions);

// ---------------------------------------------------------------------------
// Members as native paths (native_copy.cc)

// crapvfs::nativepath: leaves in the interpreter's result a path that the
// kernel opens as `pathPtr`'s bytes. A native path comes back normalised; a
// member is decoded once into a sealed memory file, named by its
// /proc/PID/fd entry, which stays until its archive is unmounted (or
// `release`). With `release` the member's copy is dropped and the result is
// empty. TCL_ERROR with Tcl's message and POSIX error code for a missing
// path, a directory, a member over the limit, or damaged data (the member
// reader's error); nothing partial is kept.
int NativePath(Tcl_Interp* interp, Tcl_Obj* pathPtr, bool release);

// ---------------------------------------------------------------------------
// Loading native libraries (load.cc)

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
// already loaded whose SONAME is that name; a dependency is never looked up
// in the archive itself.
int LoadFile(Tcl_Interp* interp, Tcl_Obj* pathPtr, Tcl_LoadHandle* handlePtr,
             Tcl_FSUnloadFileProc** unloadProcPtr, int flags);

}  // namespace crapvfs
