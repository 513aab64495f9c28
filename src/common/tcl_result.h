// Setting an interpreter's error result, the one way every unit does it:
// the message and the errorCode together, from a Status or from a code and
// a message. Many callers run where Tcl passes no interpreter (filesystem
// slots, the archive handle opened for a channel): each call checks for
// that, so that the callers need not.
#pragma once

#include <tcl.h>

#include <string_view>

#include "common/error_codes.h"
#include "common/status.h"

namespace packshell {

// Makes `message` the interpreter's result. With no interpreter the
// message is freed (when nothing else holds it) and nothing else happens.
// The errorCode is left as it is: the functions below set it.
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

// A new string value (reference count 0) holding `text`'s bytes.
inline Tcl_Obj* NewStringObj(std::string_view text) {
  return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// Fails with `message` and the errorCode {PACKAGE KIND DETAIL} of `code`.
// Returns TCL_ERROR.
inline int SetError(Tcl_Interp* interp, const ErrorCode& code,
                    Tcl_Obj* message) {
  SetErrorResult(interp, message);
  if (interp) {
    Tcl_SetErrorCode(interp, code.package, code.kind, code.detail, nullptr);
  }
  return TCL_ERROR;
}
inline int SetError(Tcl_Interp* interp, const ErrorCode& code,
                    std::string_view message) {
  return SetError(interp, code, NewStringObj(message));
}

// Fails with `message` and Tcl's POSIX triple for `errnoValue`
// ({POSIX ENAME {the system's message}}), as Tcl_PosixError sets it; Tcl's
// errno is left at `errnoValue`. Returns TCL_ERROR.
inline int SetPosixError(Tcl_Interp* interp, int errnoValue, Tcl_Obj* message) {
  SetErrorResult(interp, message);
  Tcl_SetErrno(errnoValue);
  if (interp) Tcl_PosixError(interp);
  return TCL_ERROR;
}
inline int SetPosixError(Tcl_Interp* interp, int errnoValue,
                         std::string_view message) {
  return SetPosixError(interp, errnoValue, NewStringObj(message));
}

// Fails with `message` and the failed `status`'s errorCode: its code, or
// the POSIX triple of a system error. Returns TCL_ERROR.
inline int SetError(Tcl_Interp* interp, const Status& status,
                    Tcl_Obj* message) {
  if (status.IsSystem()) {
    return SetPosixError(interp, status.errnoValue(), message);
  }
  if (status.subjects().empty() || !interp) {
    return SetError(interp, status.code(), message);
  }
  SetErrorResult(interp, message);
  // {PACKAGE KIND DETAIL SUBJECT...}: the code's words stay first.
  const ErrorCode& code = status.code();
  Tcl_Obj* errorCode = Tcl_NewListObj(0, nullptr);
  for (const char* word : {code.package, code.kind, code.detail}) {
    Tcl_ListObjAppendElement(nullptr, errorCode, Tcl_NewStringObj(word, -1));
  }
  for (const std::string& subject : status.subjects()) {
    Tcl_ListObjAppendElement(nullptr, errorCode, NewStringObj(subject));
  }
  Tcl_SetObjErrorCode(interp, errorCode);
  return TCL_ERROR;
}

// The system's reason, or the message, of a failed `status`: what the
// script reads after "couldn't open \"NAME\": " and the like.
inline const char* Reason(const Status& status) {
  return status.IsSystem() && status.message().empty()
             ? Tcl_ErrnoMsg(status.errnoValue())
             : status.message().c_str();
}

// Fails as the failed `status` says: its message (the system's reason for
// a system error that has none) and its errorCode. Returns TCL_ERROR.
inline int SetError(Tcl_Interp* interp, const Status& status) {
  return SetError(interp, status,
                  status.message().empty()
                      ? Tcl_NewStringObj(Reason(status), -1)
                      : NewStringObj(status.message()));
}

}  // namespace packshell
