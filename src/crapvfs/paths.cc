// Path strings of the archive filesystem: the key form under which the path
// table holds a node, and the textual resolution of one path against another.
// Keys are compared as plain strings, so these functions decide which
// spellings of a path find a node.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "common/tcl_internals.h"
#include "crapvfs/core.h"
#include "crapvfs/filesystem.h"
#include "crapvfs/tcl_paths.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::StrDup;

namespace {

bool EndsComponent(const char* p) { return *p == '/' || *p == '\0'; }

}  // namespace

char* CanonicalPath(const char* base, const char* rel) {
  if (rel[0] == '/') {
    if (rel[1] == '/') {
      base = "/";
      rel += 2;
    } else {
      base = "";
      rel += 1;
    }
  }
  size_t baseLength = std::strlen(base);
  size_t relLength = std::strlen(rel);
  char* joined = static_cast<char*>(MemAlloc(baseLength + relLength + 2));
  std::memcpy(joined, base, baseLength);
  joined[baseLength] = '/';
  std::memcpy(joined + baseLength + 1, rel, relLength + 1);

  // Rewrite in place: the result is never longer than what has been scanned.
  size_t out = 0;
  for (const char* p = joined; *p != '\0';) {
    if (p[0] == '/' && p[1] == '/') {
      p += 1;
    } else if (p[0] == '/' && p[1] == '.' && EndsComponent(p + 2)) {
      p += 2;
    } else if (p[0] == '/' && p[1] == '.' && p[2] == '.' &&
               EndsComponent(p + 3)) {
      p += 3;
      while (out > 0 && joined[out - 1] != '/') --out;
      if (out > 0) --out;
    } else {
      joined[out++] = *p++;
    }
  }
  if (out == 0) joined[out++] = '/';
  joined[out] = '\0';
  return joined;
}

char* AbsolutePath(const char* path) {
  char* result;
  if (path[0] == '/') {
    result = NeedsCanonicalForm(path) ? CanonicalPath("/", path) : StrDup(path);
  } else {
    // When Tcl has lost its current directory, Tcl_FSGetCwd asks the
    // filesystems about paths relative to it, which comes back here: such a
    // path has no key form.
    // Per thread: each thread has its own view of the current directory.
    static thread_local bool askingForCwd = false;
    if (askingForCwd) return nullptr;
    askingForCwd = true;
    packshell::ObjRef cwd = packshell::ObjRef::Adopt(Tcl_FSGetCwd(nullptr));
    askingForCwd = false;
    if (!cwd) return nullptr;
    result = CanonicalPath(Tcl_GetString(cwd.get()), path);
  }
  size_t length = std::strlen(result);
  if (length > 0 && result[length - 1] == '/') result[length - 1] = '\0';
  return result;
}

}  // namespace crapvfs

// Tcl normalises a path before it opens it, changes into it or loads it, and
// gives the native filesystem the first word on every path, whichever
// filesystem claims it: Tcl 8.6 calls the native normalize procedure before
// any other, over the whole string, and no driver can take a path from it.
// The native procedure asks the kernel about each directory above the first
// one missing (readlink through realpath, then access one by one), so a path
// below a mount point cost a system call or two for every native directory
// above the mount point, at every open of a fresh path string: 14 calls an
// open below /tmp/a/b/c/d/mnt, 28 in a test directory below the build tree,
// where the open itself costs none and its first read two.
//
// The link replaces the native procedure's entry in Tcl's filesystem record
// with this one (ld --wrap, src/crapvfs/CMakeLists.txt). A path at or below
// a mount point is normal as it stands once Tcl has resolved "." and ".."
// textually: the mount point is a directory of ours, keyed by the path the
// mount was given, never resolved through native links, so nothing above it
// needs the kernel. Its normal form is then the spelling the driver claims,
// and Tcl's current directory after a cd into it, `file normalize` and the
// claim agree even where a native link lies above the mount point (before,
// Tcl resolved the link and took the native directory for its current
// one). Every other path goes to Tcl's own procedure unchanged.
int __wrap_TclpObjNormalizePath(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                                int nextCheckpoint) {
  int length;
  const char* path = Tcl_GetStringFromObj(pathPtr, &length);
  // Tcl hands over absolute paths whose "." and ".." it has resolved; any
  // other form is left to Tcl.
  if (path[0] == '/' && length > 1 && path[length - 1] != '/' &&
      !crapvfs::NeedsCanonicalForm(path) &&
      crapvfs::CrapvfsTablesReady() &&
      crapvfs::CoversKey(std::string_view(path, length))) {
    return length;
  }
  return __real_TclpObjNormalizePath(interp, pathPtr, nextCheckpoint);
}
