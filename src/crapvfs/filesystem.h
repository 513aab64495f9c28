// The filesystem driver that Tcl calls for every path (filesystem.cc): its
// record, what the commands and the other adapters ask of it, and Tcl's
// "couldn't open" messages about archive files.
#pragma once

#include <tcl.h>

#include <string>
#include <string_view>

#include "crapvfs/core.h"

namespace crapvfs {

extern const Tcl_Filesystem crapvfsFilesystem;

// Tells Tcl that the set of mounts changed, so that it claims every path
// afresh. Never called with the tree lock held.
void CrapvfsMountsChanged();

// The node claimed in the path object (no reference taken: the path object
// holds one), or none when it is stale.
CrapvfsNode* GetCrapvfsNode(Tcl_Obj* pathPtr);
// 1 when the node passes the glob type filter (null passes everything).
int CrapvfsNodeMatchesType(const CrapvfsNode* node, Tcl_GlobTypeData* types);
// Remembers Tcl's current directory `cwdKey` (key form) as one an unmount
// took away: paths at and below it are claimed as missing until Tcl moves.
void SetLostCwd(const std::string& cwdKey);

// Set up once per process by Crapvfs_SafeInit.
bool CrapvfsTablesReady();
void CrapvfsInitTables();

// Leave Tcl's "couldn't open" message about `pathPtr` in the interpreter's
// result, where there is one, with the failed status's reason (the system's
// message for an errno) and its errorCode (the POSIX triple for an errno).
void SetOpenError(Tcl_Interp* interp, Tcl_Obj* pathPtr, const Status& status);
void SetOpenErrno(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code);

// Opens the archive that `pathPtr` names: a native file, or a member of a
// mounted archive. A handle with one reference, or null with Tcl's
// "couldn't open" message in the interpreter's result (where there is one).
ArchiveHandle* OpenArchiveHandle(Tcl_Interp* interp, Tcl_Obj* pathPtr);

}  // namespace crapvfs
