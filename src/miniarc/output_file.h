// A whole output file (gzip, gunzip), renamed into place once complete.
#pragma once

#include <sys/types.h>
#include <tcl.h>

#include <cstddef>
#include <string>

#include "miniarc/archive_sink.h"

namespace miniarc {

// A native file written under a name beside its final one and renamed into
// place only once it is complete, so that a failed call never leaves a
// partial file under the final name, and an existing file of that name
// stays as it was until then. The replacement takes the existing file's
// permissions (and its owner and group, where the process may set them).
// An existing output that is not a regular file (a device, a FIFO) cannot
// be replaced: it is written in place.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the file being written unless Commit succeeded.
  ~OutputFile();

  // Makes the file that will become `pathPtr`; a new file is created with
  // `createMode` less the umask. `input`, when not null, is the status of
  // the native file the call reads: an output that is that same file is
  // refused. TCL_ERROR with "failed to open \"NAME\" for output: " and the
  // reason, or "the output \"NAME\" is the input file".
  int Open(Tcl_Interp* interp, Tcl_Obj* pathPtr, mode_t createMode,
           const Tcl_StatBuf* input);

  // Appends `length` bytes. False with errno set.
  bool Write(const char* data, size_t length) {
    return WriteDescriptor(fd_, data, length);
  }

  // Closes the file and renames it to its final name. False with errno set;
  // the file being written is then removed.
  bool Commit();

 private:
  std::string finalPath_;  // native form; a symbolic link is followed
  std::string tempPath_;   // empty when writing in place
  int fd_ = -1;
};

}  // namespace miniarc
