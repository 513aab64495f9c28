// Setting an interpreter's error result, the one way every unit does it.
// Many callers run where Tcl passes no interpreter (filesystem slots, the
// archive handle opened for a channel): each call checks for that, so
// that the callers need not.
#pragma once

#include <tcl.h>

namespace packshell {

// Makes `message` the interpreter's result. With no interpreter the
// message is freed (when nothing else holds it) and nothing else happens.
inline void SetErrorResult(Tcl_Interp* interp, Tcl_Obj* message) {
  if (interp) {
    Tcl_SetObjResult(interp, message);
    return;
  }
  Tcl_IncrRefCount(message);
  Tcl_DecrRefCount(message);
}

inline void SetErrorResult(Tcl_Interp* interp, const char* message) {
  if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
}

}  // namespace packshell
