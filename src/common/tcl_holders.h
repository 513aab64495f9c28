// Small owners for Tcl C API values, so that every exit path of a command or
// slot gives back what it took without cleanup code written out per path.
#pragma once

#include <tcl.h>

#include <utility>

namespace packshell {

// Holds exactly one reference to a Tcl_Obj (or none). Copying adds a
// reference, moving steals it. A fresh object has refCount 0: wrap it here
// before handing it to any Tcl_FS* call that may free it.
//
// Threads: an object belongs to the thread that made it (its reference
// count and cached forms are not atomic), and so does a holder of it. Keep
// holders on the stack or in records of one interpreter; never in a static
// or any record that another thread may reach. Process-wide state keeps
// plain strings instead.
class ObjRef {
 public:
  ObjRef() = default;
  explicit ObjRef(Tcl_Obj* obj) : obj_(obj) {
    if (obj_) Tcl_IncrRefCount(obj_);
  }
  ObjRef(const ObjRef& other) : ObjRef(other.obj_) {}
  ObjRef(ObjRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  ObjRef& operator=(ObjRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  // Takes over a reference the caller already owns, such as the one
  // Tcl_FSGetCwd hands back.
  static ObjRef Adopt(Tcl_Obj* obj) {
    ObjRef ref;
    ref.obj_ = obj;
    return ref;
  }
  ~ObjRef() {
    if (obj_) Tcl_DecrRefCount(obj_);
  }

  Tcl_Obj* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  Tcl_Obj* obj_ = nullptr;
};

}  // namespace packshell
