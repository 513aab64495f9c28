// The archive channel a command writes to: the checks made before the
// first write, the writes themselves (through the channel's ArchiveSink),
// and the undo of a failed call, which gives the file back the bytes the
// call overwrote and its old length.
#pragma once

#include <sys/stat.h>
#include <tcl.h>

#include <cstdint>

#include "miniarc/archive_sink.h"

namespace miniarc {

// The channel named by a command's nativeHandle argument, once checked to be
// one the command can write to through its descriptor.
struct ArchiveChannel {
  Tcl_Channel chan = nullptr;  // the script's; never closed here
  const char* name = nullptr;  // as the script gave it, for messages
  int fd = -1;                 // the descriptor behind `chan`
  DescriptorSink descriptor;   // writes to `fd`
  ArchiveSink* sink = &descriptor;  // where the bytes go: `descriptor`, or
                                    // a test's file in memory
  int64_t start = 0;           // where this call's bytes begin (H); for a
                               // sequential writer known from StartWriting
                               // on for a regular file only
  bool written = false;        // whether any of them may have reached the file
  struct stat file = {};       // fstat(2) of `fd` when the call began
  int64_t appended = 0;        // bytes that reached the file through
                               // WriteArchive (and the kernel copy) since
                               // StartWriting
  int64_t originalLength = -1;  // a regular file's length when writing
                                // began, which a failure restores; -1 for
                                // anything else
  OverwrittenBytes overwritten;  // what this call's bytes replaced
};

enum class Positioning {
  kSequential,  // the command writes at the end only (a pipe will do)
  kSeekable,    // the command writes a record back in place: the channel
                // must seek, and its position must leave room for a member
                // below the format's 2 GiB limit
};

// Looks up `nameObj` and refuses, with a message and before anything is
// written, a channel that is not open for writing, has no native descriptor
// (a member channel of a mounted archive), was opened for appending, or,
// for kSeekable, cannot seek or stands at 2 GiB - 256 or beyond. Sets
// `archive->start` to the channel's position, counting output the script
// left buffered, and `archive->file` to the descriptor's status.
int GetArchiveChannel(Tcl_Interp* interp, Tcl_Obj* nameObj,
                      Positioning positioning, ArchiveChannel* archive);

// Call once every check has passed, just before the first write: pushes out
// what the script left in the channel's buffer, so that it precedes the
// command's bytes, and, for a seekable channel, puts the descriptor at
// `archive->start` whatever read-ahead the channel held. For a regular file
// notes its length and (for kSequential) where the writes begin, so that a
// failure can leave the file as it was. TCL_ERROR with "error writing ..."
// when the flush fails.
int StartWriting(Tcl_Interp* interp, ArchiveChannel* archive,
                 Positioning positioning);

// Appends `length` bytes at the descriptor's offset, retrying short writes,
// first saving the old bytes they cover; marks the archive written and
// counts in `appended` what reached the file. False with errno set on
// failure.
bool WriteArchive(ArchiveChannel* archive, const char* data, int64_t length);

// Writes `length` bytes at `offset` without moving the descriptor, first
// saving the old bytes there. False with errno set.
bool WriteArchiveAt(ArchiveChannel* archive, const char* data, int length,
                    int64_t offset);

// Before bytes are written at the sequential position other than through
// WriteArchive (the kernel's copy): saves the old bytes that `length`
// bytes there would cover. False with errno set.
bool SaveBeforeAppend(ArchiveChannel* archive, int64_t length);

// After a failure: when anything may have been written, puts back the old
// bytes the call covered and the file's length (a regular file), or
// truncates back to `start` (anything else, where the system allows), and
// puts the descriptor at `start`, so that the archive is as the call found
// it. errno is kept for the caller's message.
void UndoWrites(ArchiveChannel* archive);

// Sets "error writing \"NAME\": " and the system's reason for `errorCode`.
int WriteError(Tcl_Interp* interp, const ArchiveChannel& archive,
               int errorCode);

}  // namespace miniarc
