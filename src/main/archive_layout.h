// Where the runtime's own archive is mounted, and the places in it that the
// start uses.
#pragma once

namespace packshell {
inline constexpr char kMountPoint[] = "/packshellvfs";
inline constexpr char kBootScript[] = "/packshellvfs/boot.tcl";
inline constexpr char kMainScript[] = "/packshellvfs/main.tcl";
inline constexpr char kTclLibrary[] = "/packshellvfs/lib/tcl";
// auto_path as the boot script leaves it: the archive's directories alone.
inline constexpr char kPackagePath[] =
    "/packshellvfs/lib/tcl /packshellvfs/lib";
inline constexpr char kEncodingPath[] = "/packshellvfs/lib/tcl/encoding";
}  // namespace packshell
