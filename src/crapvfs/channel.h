// The read-only channels on members and directories (channel.cc).
#pragma once

#include <tcl.h>

namespace crapvfs {

// Opens the member or directory that `pathPtr` claims as a read-only channel,
// whatever `mode` asks. None, with Tcl's message about the archive file in
// the interpreter's result where there is one, when it cannot be opened.
Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode,
                            int permissions);

}  // namespace crapvfs
