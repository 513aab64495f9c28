// A member of an archive copied into an anonymous memory file, in the form
// the dynamic loader maps it from: /proc/PID/fd/N (memory_file.cc). Both
// the libraries that `load` is given and the libraries they need come this
// way, so that nothing is written to any filesystem.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <string>

namespace crapvfs {

// The /proc name the loader knows a memory file by: "/proc/PID/fd/N".
constexpr size_t kLoaderNameSize = 48;

enum class MemoryFileResult {
  kOk,
  kUnavailable,  // no memory files, no /proc, no memory for the copy: a
                 // native file may still do
  kReadFailed,   // the member could not be read; the interpreter says why
  kRefused,      // the member is no library the loader may map; ditto
};

// Copies the member at `pathPtr` into a new memory file. On kOk `*fd` is the
// file, on a slot (core.h): kept open while the loader has it mapped, then
// given back with ReleaseSlot, or closed when the loader refuses it; and
// `loaderName` (of kLoaderNameSize bytes) the name to hand the loader, which
// no object already loaded has. Refuses an ELF object cut short (see
// SegmentsWithinFile in the source).
MemoryFileResult CopyToMemoryFile(Tcl_Interp* interp, Tcl_Obj* pathPtr, int* fd,
                                  char* loaderName);

// The loader's last message (dlerror) with the memory file's name
// `loaderName` replaced by `archivePath`: a script sees the path it asked
// for, never /proc.
std::string LoaderMessage(const char* loaderName, const char* archivePath);

}  // namespace crapvfs
