// The libraries that a library loaded from an archive needs, mapped from
// the same archive first (carried_libraries.cc).
#pragma once

#include <tcl.h>

namespace crapvfs {

// Maps, from memory, each library that the library at the archive path
// `libraryPath` (its bytes in the memory file `fd`) names as needed
// (DT_NEEDED) and its archive carries, after the libraries that one needs in
// turn. A needed library is looked for beside the library, then in `lib/`
// at the root of the archive's mount, under its soname. Once it is mapped,
// the dynamic loader answers the library's need with it, by its soname,
// without looking on disk. What the archive does not carry, and the C
// library's own, the loader finds on the system as for any library. A
// library the process already has (mapped earlier, or loaded from disk) is
// not mapped again. Carried libraries stay mapped for the life of the
// process: the libraries that use them may be loaded again at any time.
//
// False, with the interpreter's result (where there is one) naming the
// library and the carried one that failed, when a carried library cannot be
// read, is refused by the loader, or names itself (DT_SONAME) otherwise
// than the name it is carried under, which the loader would never match.
bool MapCarriedDependencies(Tcl_Interp* interp, Tcl_Obj* libraryPath, int fd);

}  // namespace crapvfs
