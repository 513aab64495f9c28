// The script command crapvfs::elfinfo (elfinfo_command.cc).
#pragma once

#include <tcl.h>

namespace crapvfs {

// crapvfs::elfinfo PATH: what the ELF file at PATH (native, or a member of
// a mounted archive) asks of the dynamic loader, as a dictionary: class
// (32 or 64), machine (x86_64, aarch64..., or EM_<number>), soname, needed
// (the DT_NEEDED names in order) and runpath (DT_RUNPATH, else DT_RPATH,
// entries as written). The wrap tool reads it to find what a package needs
// and to tell a runtime's processor.
int ElfInfoObjCmd(ClientData, Tcl_Interp* interp, int objc,
                  Tcl_Obj* const objv[]);

}  // namespace crapvfs
