// Every errorCode the runtime's commands raise for a failure that is no
// system error, as {PACKAGE KIND DETAIL}. A system error is Tcl's POSIX
// triple instead ({POSIX ENOENT {no such file or directory}}), as Tcl's own
// commands give it; wrong argument counts and unknown options have Tcl's own
// codes ({TCL WRONGARGS}, {TCL LOOKUP INDEX option WORD}, and
// {TCL ARGUMENT MISSING} for an option without its value). Scripts test
// these words, never the messages; docs/errors.md lists them with their
// causes, and a code once published keeps its words.
#pragma once

#include "common/status.h"

namespace packshell::codes {

// Tcl's own code for an option given without its value, which the
// runtime's option parsers use as Tcl's commands do.
inline constexpr ErrorCode kArgumentMissing{"TCL", "ARGUMENT", "MISSING"};

// ---------------------------------------------------------------------------
// crapvfs: mounting, unmounting, loading from archives.

// The archive file itself.
inline constexpr ErrorCode kArchiveBadEnd{"CRAPVFS", "ARCHIVE", "BAD_END"};
inline constexpr ErrorCode kArchiveBadRecord{"CRAPVFS", "ARCHIVE",
                                             "BAD_RECORD"};
inline constexpr ErrorCode kArchiveBadName{"CRAPVFS", "ARCHIVE", "BAD_NAME"};
inline constexpr ErrorCode kArchiveBadTree{"CRAPVFS", "ARCHIVE", "BAD_TREE"};
inline constexpr ErrorCode kArchiveNotFile{"CRAPVFS", "ARCHIVE", "NOT_FILE"};
inline constexpr ErrorCode kArchiveNotMounted{"CRAPVFS", "ARCHIVE",
                                              "NOT_MOUNTED"};
inline constexpr ErrorCode kArchiveMissing{"CRAPVFS", "ARCHIVE", "MISSING"};
// Where it is mounted.
inline constexpr ErrorCode kMountPointEmpty{"CRAPVFS", "MOUNT_POINT", "EMPTY"};
inline constexpr ErrorCode kMountPointRoot{"CRAPVFS", "MOUNT_POINT", "ROOT"};
inline constexpr ErrorCode kMountPointMember{"CRAPVFS", "MOUNT_POINT",
                                             "MEMBER"};
inline constexpr ErrorCode kMountPointBelowMember{"CRAPVFS", "MOUNT_POINT",
                                                  "BELOW_MEMBER"};
inline constexpr ErrorCode kMountPointNotMounted{"CRAPVFS", "MOUNT_POINT",
                                                 "NOT_MOUNTED"};
inline constexpr ErrorCode kPathNoCwd{"CRAPVFS", "PATH", "NO_CWD"};
inline constexpr ErrorCode kCrapvfsInit{"CRAPVFS", "INIT", "FAILED"};
// A library loaded from a member.
inline constexpr ErrorCode kLoadTruncated{"CRAPVFS", "LOAD", "TRUNCATED"};
inline constexpr ErrorCode kLoadRefused{"CRAPVFS", "LOAD", "REFUSED"};
// A member as a native path.
inline constexpr ErrorCode kNativePathNoProc{"CRAPVFS", "NATIVEPATH",
                                             "NO_PROC"};
inline constexpr ErrorCode kElfNotElf{"CRAPVFS", "ELF", "NOT_ELF"};
inline constexpr ErrorCode kElfDamaged{"CRAPVFS", "ELF", "DAMAGED"};

// ---------------------------------------------------------------------------
// miniarc: the archive writers, gzip and gunzip.

inline constexpr ErrorCode kZipUnsupported{"MINIARC", "ZIP", "UNSUPPORTED"};
// The archive channel a writer appends to.
inline constexpr ErrorCode kChannelNotWritable{"MINIARC", "CHANNEL",
                                               "NOT_WRITABLE"};
inline constexpr ErrorCode kChannelNoDescriptor{"MINIARC", "CHANNEL",
                                                "NO_DESCRIPTOR"};
inline constexpr ErrorCode kChannelAppending{"MINIARC", "CHANNEL", "APPENDING"};
inline constexpr ErrorCode kChannelNotSeekable{"MINIARC", "CHANNEL",
                                               "NOT_SEEKABLE"};
inline constexpr ErrorCode kChannelUnflushed{"MINIARC", "CHANNEL", "UNFLUSHED"};
inline constexpr ErrorCode kArchiveTooLarge{"MINIARC", "ARCHIVE", "TOO_LARGE"};
// The file a call reads.
inline constexpr ErrorCode kInputIsArchive{"MINIARC", "INPUT", "IS_ARCHIVE"};
inline constexpr ErrorCode kInputIsOutput{"MINIARC", "INPUT", "IS_OUTPUT"};
inline constexpr ErrorCode kInputTooLarge{"MINIARC", "INPUT", "TOO_LARGE"};
inline constexpr ErrorCode kInputShrank{"MINIARC", "INPUT", "SHRANK"};
inline constexpr ErrorCode kInputGrew{"MINIARC", "INPUT", "GREW"};
inline constexpr ErrorCode kInputLink{"MINIARC", "INPUT", "LINK"};
inline constexpr ErrorCode kInputType{"MINIARC", "INPUT", "TYPE"};
inline constexpr ErrorCode kInputNotMember{"MINIARC", "INPUT", "NOT_MEMBER"};
// The file gzip and gunzip write.
inline constexpr ErrorCode kOutputNotNative{"MINIARC", "OUTPUT", "NOT_NATIVE"};
inline constexpr ErrorCode kOutputNoName{"MINIARC", "OUTPUT", "NO_NAME"};
// Values of arguments and options.
inline constexpr ErrorCode kValueBufferSize{"MINIARC", "VALUE", "BUFFERSIZE"};
inline constexpr ErrorCode kValueLevel{"MINIARC", "VALUE", "LEVEL"};
inline constexpr ErrorCode kValueMtime{"MINIARC", "VALUE", "MTIME"};
inline constexpr ErrorCode kValueOffset{"MINIARC", "VALUE", "OFFSET"};
inline constexpr ErrorCode kNameTooLong{"MINIARC", "NAME", "TOO_LONG"};
inline constexpr ErrorCode kNameNul{"MINIARC", "NAME", "NUL"};
inline constexpr ErrorCode kTarNumber{"MINIARC", "TAR", "NUMBER"};
inline constexpr ErrorCode kMountPointUnknown{"MINIARC", "MOUNT_POINT",
                                              "UNKNOWN"};
// The compressors. gunzip's reasons are zlib's own words as the detail
// ({MINIARC ZLIB {incorrect data check}}); the writers' faults, which
// correct input never meets, are these.
inline constexpr ErrorCode kZlibDeflate{"MINIARC", "ZLIB", "DEFLATE"};
inline constexpr ErrorCode kLzmaOptions{"MINIARC", "LZMA", "OPTIONS"};
inline constexpr ErrorCode kLzmaFailed{"MINIARC", "LZMA", "FAILED"};

// ---------------------------------------------------------------------------
// sha1.

inline constexpr ErrorCode kSha1DescriptorUnknown{"SHA1", "DESCRIPTOR",
                                                  "UNKNOWN"};
inline constexpr ErrorCode kSha1DescriptorBusy{"SHA1", "DESCRIPTOR", "BUSY"};
inline constexpr ErrorCode kSha1ChannelNotReadable{"SHA1", "CHANNEL",
                                                   "NOT_READABLE"};
inline constexpr ErrorCode kSha1ChannelNotWritable{"SHA1", "CHANNEL",
                                                   "NOT_WRITABLE"};
inline constexpr ErrorCode kSha1ValueLog2Base{"SHA1", "VALUE", "LOG2BASE"};
inline constexpr ErrorCode kSha1ValueMaxBytes{"SHA1", "VALUE", "MAXBYTES"};

// ---------------------------------------------------------------------------
// The runtime's own start.

inline constexpr ErrorCode kStartNoExecutable{"PACKSHELL", "START",
                                              "NO_EXECUTABLE"};
inline constexpr ErrorCode kStartNoInit{"PACKSHELL", "START", "NO_INIT"};

}  // namespace packshell::codes
