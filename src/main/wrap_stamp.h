// The wrap stamp: a record in the runtime's own bytes, unset in every
// runtime the build makes, that `packshell --wrap` fills in the copy it puts
// in front of an application. It says that an archive follows, where it
// starts and how long the whole file is, and whether the application was a
// single script. A wrapped executable thus knows, without reading its
// archive, that it must run that archive's main.tcl and nothing else: a
// damaged file stops with a message instead of becoming a Tcl shell that
// runs its first argument.
//
// The layout is text, the same for every processor, so that the wrap tool
// (a Tcl script, which may wrap for another processor) finds and fills it:
//   offset 0   24 bytes  "packshell:wrap-stamp:v1:", found by the wrap
//                        tool; written once in the runtime, in the stamp
//   offset 24  1 byte    '-' unset, 'd' a folder application, 'f' a single
//                        script wrapped as main.tcl
//   offset 25  ':'
//   offset 26  11 digits the whole file's size in bytes
//   offset 37  ':'
//   offset 38  11 digits the archive's first byte
//   offset 49  ':', then NULs up to kWrapStampSize
#pragma once

#include <cstdint>

namespace packshell {

inline constexpr int kWrapStampSize = 64;
inline constexpr int kWrapStampMagicSize = 24;

struct WrapStamp {
  enum Kind { kUnset, kFolder, kSingleScript };
  Kind kind = kUnset;
  int64_t fileSize = 0;      // the wrapped file's size as written
  int64_t archiveStart = 0;  // offset of the archive's first member header
};

// The stamp of the running executable, as the wrap tool left it in the
// file the kernel mapped. A stamp whose fields do not parse reads as a
// folder application of size -1, so that the start reports the file as
// damaged rather than run it as a shell.
WrapStamp ReadWrapStamp();

}  // namespace packshell
