// Storage for the runtime's own records and strings.
//
// Records come from Tcl's allocator, as everything handed across the Tcl C API
// does. Sanitizer builds define PACKSHELL_SYSTEM_ALLOC and take them from
// malloc instead: Tcl's thread-caching allocator carves small blocks out of
// large ones, which would hide a record's use after free from the sanitizer.
// Memory from these functions must go back through MemFree, never Tcl_Free.
#pragma once

#include <tcl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace packshell {

// Ends the process when memory runs out, as Tcl_Alloc does.
inline void* MemAlloc(size_t size) {
#ifdef PACKSHELL_SYSTEM_ALLOC
  void* p = std::malloc(size ? size : 1);
  if (!p) std::abort();
  return p;
#else
  return Tcl_Alloc(static_cast<unsigned>(size));
#endif
}

// Returns nullptr when memory runs out; for sizes that outside input chooses.
inline void* MemAttemptAlloc(size_t size) {
#ifdef PACKSHELL_SYSTEM_ALLOC
  return std::malloc(size ? size : 1);
#else
  if (size > 0xFFFFFFFFu) return nullptr;
  return Tcl_AttemptAlloc(static_cast<unsigned>(size));
#endif
}

// Resizes a block from MemAlloc or MemAttemptAlloc (or allocates one when
// `p` is null), keeping its contents. Returns nullptr when memory runs out,
// and `p` is then unchanged.
inline void* MemAttemptRealloc(void* p, size_t size) {
  if (!p) return MemAttemptAlloc(size);
#ifdef PACKSHELL_SYSTEM_ALLOC
  return std::realloc(p, size ? size : 1);
#else
  if (size > 0xFFFFFFFFu) return nullptr;
  return Tcl_AttemptRealloc(static_cast<char*>(p), static_cast<unsigned>(size));
#endif
}

inline void MemFree(void* p) {
  if (!p) return;
#ifdef PACKSHELL_SYSTEM_ALLOC
  std::free(p);
#else
  Tcl_Free(static_cast<char*>(p));
#endif
}

struct MemDeleter {
  void operator()(void* p) const { MemFree(p); }
};

// Sole owner of a block from MemAlloc; hand it on with release().
template <typename T>
using MemPtr = std::unique_ptr<T, MemDeleter>;

// A NUL-terminated copy of `s` from MemAlloc.
inline char* StrDup(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(MemAlloc(n));
  std::memcpy(copy, s, n);
  return copy;
}

}  // namespace packshell
