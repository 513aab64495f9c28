// Where the runtime's own archive is mounted, and the places in it that the
// start uses. The boot script (boot.tcl) sets auto_path and the module path
// from these places; the build (cmake/runtime_archive.cmake,
// src/tk/CMakeLists.txt) puts the libraries there.
#pragma once

namespace packshell {
inline constexpr char kMountPoint[] = "/packshellvfs";
inline constexpr char kBootScript[] = "/packshellvfs/boot.tcl";
inline constexpr char kMainScript[] = "/packshellvfs/main.tcl";
inline constexpr char kTclLibrary[] = "/packshellvfs/lib/tcl";
// packshell-tk's Tk script library, where tk_library points.
inline constexpr char kTkLibrary[] = "/packshellvfs/lib/tk";
inline constexpr char kEncodingPath[] = "/packshellvfs/lib/tcl/encoding";
}  // namespace packshell
