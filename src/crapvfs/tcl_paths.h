// Paths as Tcl hands them to the driver, turned into the key form of the
// mount tree (paths.cc). Strings returned as char* come from MemAlloc and
// are freed with MemFree.
#pragma once

namespace crapvfs {

// `rel` resolved against the directory `base`, textually.
char* CanonicalPath(const char* base, const char* rel);
// The key form of a path: resolved against Tcl's current directory when it
// is relative, with ".", ".." and repeated "/" resolved textually and no
// trailing "/" (so the root's key form is empty). Null when the path is
// relative and there is no current directory.
char* AbsolutePath(const char* path);

}  // namespace crapvfs
