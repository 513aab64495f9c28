// What every add-file command shares up to its options: the arguments, the
// archive channel, the input and the member name. The add-file commands
// all run the same way: check every argument, open the input, and only
// then write; a failure after the first write gives the file back the
// bytes the call overwrote and its old length. (The tar writer, which may
// write to a pipe, takes back only a failed write; an input that fails
// midway still completes its member.)
#pragma once

#include <tcl.h>

#include <string_view>

#include "miniarc/archive_channel.h"
#include "miniarc/input_file.h"
#include "miniarc/options.h"

namespace miniarc {

// The part that every add-file command shares, up to the options: the
// argument count, the archive channel, the input path and its status.
struct AddFileCall {
  ArchiveChannel archive;
  Tcl_Obj* path = nullptr;         // objv[3], alive for the call
  const char* fileName = nullptr;  // its text as passed
  int fileNameLength = 0;
  Tcl_StatBuf stat;
  NativePath native;           // valid for a file of the native filesystem
  bool inVfs = false;          // Miniarc_PathIsInVFS of the path
  Tcl_Obj* options = nullptr;  // objv[4], or null
};

// The usage text of the add-file commands.
inline constexpr char kAddFileUsage[] =
    "miniarcHandle nativeHandle fileName ?options?";

// Checks the argument count (usage error below three arguments), gets the
// archive channel (see GetArchiveChannel) and stats the input path
// (StatInput); a stat failure is "error adding \"NAME\": " with the system's
// reason, an input that is the archive's own file (see InputIsArchive) is
// refused. Arguments after the fourth are ignored.
int BeginAddFile(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                 Positioning positioning, AddFileCall* call);

// Whether the input `pathPtr`, whose status is `stat`, is the file that
// `archive` writes: the same native file, or a member of an archive mounted
// from that file. Reading it would read the bytes being written. When it
// is, TCL_ERROR with "the input \"NAME\" is the archive being written".
int RefuseArchiveAsInput(Tcl_Interp* interp, const ArchiveChannel& archive,
                         Tcl_Obj* pathPtr, const Tcl_StatBuf& stat,
                         bool inVfs);

// The bytes of a member name as the script gave it: a pure byte array's
// bytes, any other value's text. TCL_ERROR with "invalid name: it holds a
// NUL character" for a name that a NUL-filled field would cut short.
int MemberNameBytes(Tcl_Interp* interp, Tcl_Obj* nameObj,
                    std::string_view* bytes);
// The name every writer stores before its own checks: the -name option's
// bytes when given and not empty, else those of `pathPtr`, the file added
// (see MemberNameBytes for both, and its failure).
int ChosenMemberName(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                     const OptionValue& nameOption, std::string_view* name);

}  // namespace miniarc
