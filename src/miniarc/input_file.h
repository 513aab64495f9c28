// The input file a command copies: found and opened through Tcl's
// filesystem, so that members of mounted archives can be copied, and read
// natively where there is a descriptor.
#pragma once

#include <sys/stat.h>
#include <tcl.h>

#include <cstdint>
#include <string>

#include "common/tcl_holders.h"

namespace miniarc {

// The path to give the system for a file of Tcl's native filesystem: the
// path as written, "~" expanded, in the system's encoding. Tcl's own calls
// (Tcl_FSStat, Tcl_FSOpenFileChannel) first normalise a path they have not
// seen, one readlink(2) per directory above the file; finding the
// filesystem (Tcl_FSGetFileSystemForPath) and translating the path do not.
class NativePath {
 public:
  NativePath() { Tcl_DStringInit(&text_); }
  NativePath(const NativePath&) = delete;
  NativePath& operator=(const NativePath&) = delete;
  ~NativePath() { Tcl_DStringFree(&text_); }

  // Takes the native form of `pathPtr`. False, and nothing taken, for a path
  // that another filesystem claims (a mounted archive's), that no
  // filesystem claims, or that Tcl cannot translate (an unknown "~user"):
  // the caller then goes through Tcl, for Tcl's behaviour and messages.
  bool Translate(Tcl_Obj* pathPtr);

  bool valid() const { return valid_; }
  // The native path, valid while this lives.
  const char* c_str() const { return Tcl_DStringValue(&text_); }

 private:
  Tcl_DString text_;
  bool valid_ = false;
};

// The status of an input, as Tcl_FSStat gives it (links followed): for a
// native file by stat(2) on its native path, which `*native` receives, and
// otherwise through Tcl. `*inVfs` receives Miniarc_PathIsInVFS of the path.
// 0, or -1 with errno set (Tcl_GetErrno() too).
int StatInput(Tcl_Obj* pathPtr, NativePath* native, Tcl_StatBuf* stat,
              bool* inVfs);

// A file being copied into an archive, opened through Tcl's filesystem so
// that members of mounted archives open like native files. Native files are
// read from their descriptor, everything else through the channel.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens `pathPtr`, whose status is `stat`, for reading in binary: a file
  // of the native filesystem by its descriptor alone, any other through a
  // Tcl channel. `native`, when given and valid, is the path's native form
  // (StatInput's), which then need not be found again. TCL_ERROR with Tcl's
  // "couldn't open \"NAME\": " message and the reason.
  int Open(Tcl_Interp* interp, Tcl_Obj* pathPtr, const Tcl_StatBuf& stat,
           bool inVfs, const NativePath* native = nullptr);

  // Reads the next bytes of the file (straight from its descriptor when it
  // has one): a count, 0 at end of file, -1 with errno.
  int Read(char* buffer, int toRead);

  // The descriptor read from, or -1 when reading goes through the channel.
  int fd() const { return fd_; }

 private:
  Tcl_Channel chan_ = nullptr;  // null for a native file
  int fd_ = -1;
  bool ownFd_ = false;       // fd_ was opened here, not taken from chan_
  int64_t statedSize_ = -1;  // a native regular file's size, else -1
  int64_t bytesRead_ = 0;
  bool atEnd_ = false;  // a short read reached the stated size
};

}  // namespace miniarc
