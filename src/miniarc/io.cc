// How the miniarc commands reach files: input through Tcl's filesystem (so
// that members of mounted archives can be copied) and read natively where
// there is a descriptor; output always straight to the archive channel's
// descriptor, never through the channel's buffer or translation; whole
// output files (gzip, gunzip) renamed into place once complete. Also the
// checks that every add-file command makes before it writes anything, and
// the undo of a failed call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/tcl_holders.h"
#include "crapvfs/archive_format.h"
#include "crapvfs/filesystem.h"
#include "miniarc/add_file.h"
#include "miniarc/archive_channel.h"
#include "miniarc/input_file.h"
#include "miniarc/member_writer.h"
#include "miniarc/messages.h"
#include "miniarc/miniarc.h"
#include "miniarc/options.h"
#include "miniarc/output_file.h"

namespace miniarc {
namespace {

bool DescriptorOf(Tcl_Channel chan, int direction, int* fd) {
  ClientData handle;
  if (Tcl_GetChannelHandle(chan, direction, &handle) != TCL_OK) return false;
  *fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  return true;
}

int ReadDescriptor(int fd, char* buffer, int toRead) {
  for (;;) {
    ssize_t n = read(fd, buffer, static_cast<size_t>(toRead));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

bool IsAscii(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

bool SaveBeforeAppend(ArchiveChannel* archive, int64_t length) {
  if (archive->originalLength < 0) return true;
  return archive->overwritten.Save(
      archive->sink, archive->start + archive->appended, length);
}

bool WriteArchive(ArchiveChannel* archive, const char* data, int64_t length) {
  if (!SaveBeforeAppend(archive, length)) return false;
  archive->written = true;
  size_t written = 0;
  bool complete =
      WriteAll(archive->sink, data, static_cast<size_t>(length), &written);
  archive->appended += static_cast<int64_t>(written);
  return complete;
}

bool WriteArchiveAt(ArchiveChannel* archive, const char* data, int length,
                    int64_t offset) {
  if (archive->originalLength >= 0 &&
      !archive->overwritten.Save(archive->sink, offset, length)) {
    return false;
  }
  archive->written = true;
  return WriteAll(archive->sink, data, static_cast<size_t>(length), nullptr,
                  offset);
}

void UndoWrites(ArchiveChannel* archive) {
  if (!archive->written) return;
  int saved = errno;
  // The caller's message names the first failure, which is what the script
  // needs to know: a failure here goes unreported.
  if (archive->originalLength >= 0) {
    bool restored = archive->overwritten.Restore(archive->sink);
    (void)restored;
    int truncated = archive->sink->Truncate(archive->originalLength);
    (void)truncated;
  } else {
    // A device cannot be truncated; the descriptor still goes back, so that
    // the next member takes this one's place.
    int truncated = archive->sink->Truncate(archive->start);
    (void)truncated;
  }
  archive->sink->Seek(archive->start, SEEK_SET);
  archive->written = false;
  archive->appended = 0;
  archive->overwritten.Reset(archive->start, archive->originalLength);
  errno = saved;
}

int WriteError(Tcl_Interp* interp, const ArchiveChannel& archive,
               int errorCode) {
  return SetPosixError(
      interp, errorCode,
      "error writing " + Quoted(archive.name) + ": " + Tcl_ErrnoMsg(errorCode));
}

int GetArchiveChannel(Tcl_Interp* interp, Tcl_Obj* nameObj,
                      Positioning positioning, ArchiveChannel* archive) {
  const char* name = Tcl_GetString(nameObj);
  int mode;
  Tcl_Channel chan = Tcl_GetChannel(interp, name, &mode);
  if (!chan) return TCL_ERROR;
  archive->chan = chan;
  archive->name = name;
  auto refuse = [&](const packshell::ErrorCode& code, const char* why) {
    return SetError(interp, code, "channel " + Quoted(name) + why);
  };
  if (!(mode & TCL_WRITABLE)) {
    return refuse(codes::kChannelNotWritable, " wasn't opened for writing");
  }
  if (!DescriptorOf(chan, TCL_WRITABLE, &archive->fd)) {
    return refuse(codes::kChannelNoDescriptor,
                  " has no native file descriptor to write to");
  }
  archive->descriptor = DescriptorSink(archive->fd);
  if (fstat(archive->fd, &archive->file) != 0) {
    return WriteError(interp, *archive, errno);
  }
  if (positioning == Positioning::kSeekable) {
    // With O_APPEND every write lands at the end, whatever the position: a
    // header could not be written back in place.
    int flags = fcntl(archive->fd, F_GETFL);
    if (flags != -1 && (flags & O_APPEND)) {
      return refuse(codes::kChannelAppending, " was opened for appending");
    }
    // Counts what the script left in the channel's buffer, which
    // StartWriting flushes in front of the member.
    Tcl_WideInt position = Tcl_Tell(chan);
    if (position < 0) return refuse(codes::kChannelNotSeekable, " cannot seek");
    // Every offset in the format is below 2 GiB; a member needs at least
    // its header.
    if (position > crapvfs::kMaxArchiveOffset - crapvfs::kRecordSize) {
      return SetError(interp, codes::kArchiveTooLarge,
                      "archive too large: a member must begin below 2 GiB");
    }
    archive->start = position;
  }
  return TCL_OK;
}

int StartWriting(Tcl_Interp* interp, ArchiveChannel* archive,
                 Positioning positioning) {
  // Mostly there is nothing to flush: the script writes between members
  // rarely, and the check is cheaper than a flush.
  bool flushed = false;
  if (Tcl_OutputBuffered(archive->chan) > 0) {
    flushed = true;
    if (Tcl_Flush(archive->chan) != TCL_OK) {
      return WriteError(interp, *archive, Tcl_GetErrno());
    }
    // A non-blocking channel may keep output back after a flush.
    if (Tcl_OutputBuffered(archive->chan) > 0) {
      return SetError(interp, codes::kChannelUnflushed,
                      "channel " + Quoted(archive->name) +
                          " still holds output that a flush could not write");
    }
  }
  // Read-ahead of a channel open for reading too leaves the descriptor past
  // the position that Tcl_Tell reports; the seek drops it. Without it the
  // descriptor already stands there, and a system call per member is saved.
  if (positioning == Positioning::kSeekable &&
      Tcl_InputBuffered(archive->chan) > 0 &&
      Tcl_Seek(archive->chan, archive->start, SEEK_SET) < 0) {
    return WriteError(interp, *archive, Tcl_GetErrno());
  }
  archive->written = false;
  archive->appended = 0;
  archive->originalLength = -1;
  if (!S_ISREG(archive->file.st_mode)) return TCL_OK;
  // The flush lengthened the file: its bytes are the script's, and stay.
  if (flushed && fstat(archive->fd, &archive->file) != 0) {
    return WriteError(interp, *archive, errno);
  }
  if (positioning == Positioning::kSequential) {
    off_t position = lseek(archive->fd, 0, SEEK_CUR);
    if (position < 0) return TCL_OK;  // undone as for a device
    // With O_APPEND every write lands at the end, wherever the descriptor
    // stands. Asked only when that makes a difference: a tar writer mostly
    // stands at the end already, and every system call counts against its
    // thousands of small members.
    if (position != archive->file.st_size) {
      int flags = fcntl(archive->fd, F_GETFL);
      if (flags != -1 && (flags & O_APPEND)) position = archive->file.st_size;
    }
    archive->start = position;
  }
  archive->originalLength = archive->file.st_size;
  archive->overwritten.Reset(archive->start, archive->originalLength);
  return TCL_OK;
}

InputFile::~InputFile() {
  if (chan_) Tcl_Close(nullptr, chan_);
  if (ownFd_) close(fd_);
}

bool NativePath::Translate(Tcl_Obj* pathPtr) {
  const Tcl_Filesystem* filesystem = Tcl_FSGetFileSystemForPath(pathPtr);
  if (!filesystem || std::string_view(filesystem->typeName) != "native") {
    return false;
  }
  // Tcl translates a native path by expanding a "~" that begins it, and
  // nothing else: any other path is its own translation, and asking Tcl for
  // it cost more than the stat(2) it was for.
  int length;
  const char* text = Tcl_GetStringFromObj(pathPtr, &length);
  packshell::ObjRef translated;
  if (text[0] == '~') {
    translated =
        packshell::ObjRef::Adopt(Tcl_FSGetTranslatedPath(nullptr, pathPtr));
    if (!translated) return false;
    text = Tcl_GetStringFromObj(translated.get(), &length);
  }
  Tcl_DStringFree(&text_);
  // In UTF-8, the usual system encoding, ASCII text is its own external
  // form; Tcl's conversion goes a character at a time.
  if (IsAscii(text, length) &&
      std::string_view(Tcl_GetEncodingName(nullptr)) == "utf-8") {
    Tcl_DStringAppend(&text_, text, length);
  } else {
    Tcl_UtfToExternalDString(nullptr, text, length, &text_);
  }
  valid_ = true;
  return true;
}

int StatInput(Tcl_Obj* pathPtr, NativePath* native, Tcl_StatBuf* stat,
              bool* inVfs) {
  if (native->Translate(pathPtr)) {
    // The native filesystem's stat follows links; so does stat(2).
    *inVfs = false;
    if (::stat(native->c_str(), stat) == 0) return 0;
    Tcl_SetErrno(errno);
    return -1;
  }
  *inVfs = Miniarc_PathIsInVFS(pathPtr) != 0;
  return Tcl_FSStat(pathPtr, stat);
}

int InputFile::Open(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                    const Tcl_StatBuf& stat, bool inVfs,
                    const NativePath* native) {
  // A native file is opened with open(2) on its native path: a Tcl channel
  // would first normalise the path with a readlink(2) for every directory
  // above the file, and set it up as a terminal would need, some six system
  // calls that made adding 10,000 small files (16 calls each) slower than
  // `tar -czf` of them. The message on failure is Tcl's.
  NativePath ownNative;
  if (!inVfs && !(native && native->valid())) {
    native = ownNative.Translate(pathPtr) ? &ownNative : nullptr;
  }
  if (!inVfs && native) {
    do {
      fd_ = open(native->c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      int code = errno;
      return SetPosixError(interp, code,
                           std::string("couldn't open \"") +
                               Tcl_GetString(pathPtr) +
                               "\": " + Tcl_ErrnoMsg(code));
    }
    ownFd_ = true;
    if (S_ISREG(stat.st_mode)) statedSize_ = stat.st_size;
    return TCL_OK;
  }
  chan_ = Tcl_FSOpenFileChannel(interp, pathPtr, "r", 0);
  if (!chan_) return TCL_ERROR;
  if (Tcl_SetChannelOption(interp, chan_, "-translation", "binary") != TCL_OK) {
    return TCL_ERROR;
  }
  // A file of a filesystem that is not "vfs" by name but has no descriptor
  // is still read, through its channel.
  if (!inVfs && !DescriptorOf(chan_, TCL_READABLE, &fd_)) fd_ = -1;
  return TCL_OK;
}

int InputFile::Read(char* buffer, int toRead) {
  if (fd_ < 0) return Tcl_Read(chan_, buffer, toRead);
  if (atEnd_) return 0;
  int n = ReadDescriptor(fd_, buffer, toRead);
  if (n <= 0) return n;
  bytesRead_ += n;
  // A regular file's read comes back short only at the end of the file:
  // when it also brings the count to the size stated, the read that would
  // return 0 is saved, one system call in nine for a small file. A file
  // that grew meanwhile is read on to its real end.
  if (n < toRead && bytesRead_ == statedSize_) atEnd_ = true;
  return n;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!tempPath_.empty()) unlink(tempPath_.c_str());
}

int OutputFile::Open(Tcl_Interp* interp, Tcl_Obj* pathPtr, mode_t createMode,
                     const Tcl_StatBuf* input) {
  const char* name = Tcl_GetString(pathPtr);
  auto failWith = [&](int errorCode) {
    return SetPosixError(interp, errorCode,
                         "failed to open " + Quoted(name) +
                             " for output: " + Tcl_ErrnoMsg(errorCode));
  };
  if (name[0] == '\0') return failWith(ENOENT);
  // Output goes straight to a descriptor: a path that another filesystem
  // claims (inside a mounted archive) has none.
  const Tcl_Filesystem* filesystem = Tcl_FSGetFileSystemForPath(pathPtr);
  if (!filesystem || std::strcmp(filesystem->typeName, "native") != 0) {
    return SetError(interp, codes::kOutputNotNative,
                    "failed to open " + Quoted(name) +
                        " for output: not a file of the native filesystem");
  }
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(interp, pathPtr);
  if (!normalized) return failWith(ENOENT);
  Tcl_DString native;
  Tcl_UtfToExternalDString(nullptr, Tcl_GetString(normalized), -1, &native);
  finalPath_.assign(Tcl_DStringValue(&native), Tcl_DStringLength(&native));
  Tcl_DStringFree(&native);

  struct stat existing;
  bool exists = stat(finalPath_.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return failWith(errno);
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return failWith(EISDIR);
    if (input && existing.st_dev == input->st_dev &&
        existing.st_ino == input->st_ino) {
      return SetError(interp, codes::kInputIsOutput,
                      "the output " + Quoted(name) + " is the input file");
    }
    // Replacing needs only the directory's permission; writing the file in
    // place, which a script expects, needs the file's.
    if (access(finalPath_.c_str(), W_OK) != 0) return failWith(errno);
    if (!S_ISREG(existing.st_mode)) {
      fd_ = open(finalPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      return fd_ >= 0 ? TCL_OK : failWith(errno);
    }
    // A symbolic link keeps pointing to the file, which is replaced.
    // (Normalisation has resolved every link but the last component.)
    if (char* resolved = realpath(finalPath_.c_str(), nullptr)) {
      finalPath_ = resolved;
      std::free(resolved);
    }
  }

  // Beside the final name, so that the rename stays on one filesystem;
  // hidden, and named after the file and the process that left it, should
  // the process die before the rename.
  size_t slash = finalPath_.rfind('/');
  std::string stem = finalPath_.substr(0, slash + 1) + "." +
                     finalPath_.substr(slash + 1, 100) + "." +
                     std::to_string(getpid()) + ".";
  // Process-wide, so that calls in several threads of the process try
  // different names from the start; O_EXCL settles any clash that remains
  // (another process of the same id in a container, a name left behind).
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0;; ++attempt) {
    tempPath_ = stem + std::to_string(++serial) + ".part";
    fd_ = open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
               createMode);
    if (fd_ >= 0) break;
    int errorCode = errno;
    tempPath_.clear();
    if (errorCode != EEXIST || attempt == 100) return failWith(errorCode);
  }
  if (exists) {
    // The owner first: a change of owner clears the set-id bits.
    int ignored = fchown(fd_, existing.st_uid, existing.st_gid);
    ignored = fchmod(fd_, existing.st_mode & 07777);
    (void)ignored;
  }
  return TCL_OK;
}

bool OutputFile::Commit() {
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return false;
  if (tempPath_.empty()) return true;
  if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) return false;
  tempPath_.clear();
  return true;
}

int BeginAddFile(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                 Positioning positioning, AddFileCall* call) {
  if (objc < 4) {
    Tcl_WrongNumArgs(interp, 1, objv, kAddFileUsage);
    return TCL_ERROR;
  }
  // objv[1], the miniarcHandle, is not used.
  if (GetArchiveChannel(interp, objv[2], positioning, &call->archive) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  call->path = objv[3];
  call->fileName = Tcl_GetStringFromObj(objv[3], &call->fileNameLength);
  if (StatInput(call->path, &call->native, &call->stat, &call->inVfs) != 0) {
    int code = Tcl_GetErrno();
    return SetPosixError(
        interp, code,
        "error adding " + Quoted(call->fileName) + ": " + Tcl_ErrnoMsg(code));
  }
  if (RefuseArchiveAsInput(interp, call->archive, call->path, call->stat,
                           call->inVfs) != TCL_OK) {
    return TCL_ERROR;
  }
  call->options = objc > 4 ? objv[4] : nullptr;
  return TCL_OK;
}

int RefuseArchiveAsInput(Tcl_Interp* interp, const ArchiveChannel& archive,
                         Tcl_Obj* pathPtr, const Tcl_StatBuf& stat,
                         bool inVfs) {
  // Only a regular file reads back what is written to it.
  if (!S_ISREG(archive.file.st_mode)) return TCL_OK;
  bool same = false;
  if (!inVfs) {
    same = stat.st_dev == archive.file.st_dev &&
           stat.st_ino == archive.file.st_ino;
  } else if (crapvfs::CrapvfsNode* node = crapvfs::GetCrapvfsNode(pathPtr)) {
    // A member of an archive mounted from the file being written: its
    // bytes may be those the call overwrites, and the mount takes the file
    // for damaged once it changes.
    Tcl_StatBuf archiveStat;
    packshell::ObjRef archivePath(
        Tcl_NewStringObj(crapvfs::NodeMount(node).archivePath.c_str(), -1));
    same = Tcl_FSStat(archivePath.get(), &archiveStat) == 0 &&
           archiveStat.st_dev == archive.file.st_dev &&
           archiveStat.st_ino == archive.file.st_ino;
  }
  if (!same) return TCL_OK;
  return SetError(interp, codes::kInputIsArchive,
                  "the input " + Quoted(Tcl_GetString(pathPtr)) +
                      " is the archive being written");
}

int ChosenMemberName(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                     const OptionValue& nameOption, std::string_view* name) {
  if (MemberNameBytes(interp, pathPtr, name) != TCL_OK) return TCL_ERROR;
  if (!nameOption.given) return TCL_OK;
  std::string_view given;
  if (MemberNameBytes(interp, nameOption.text.get(), &given) != TCL_OK) {
    return TCL_ERROR;
  }
  if (!given.empty()) *name = given;
  return TCL_OK;
}

int MemberNameBytes(Tcl_Interp* interp, Tcl_Obj* nameObj,
                    std::string_view* bytes) {
  // Tcl's type records are process-wide and never change; the static is
  // made once, whichever thread asks first.
  static const Tcl_ObjType* const byteArrayType = Tcl_GetObjType("bytearray");
  std::string_view nul;
  if (nameObj->typePtr == byteArrayType && nameObj->bytes == nullptr) {
    int length;
    unsigned char* data = Tcl_GetByteArrayFromObj(nameObj, &length);
    *bytes = std::string_view(reinterpret_cast<char*>(data), length);
    nul = std::string_view("", 1);
  } else {
    int length;
    const char* text = Tcl_GetStringFromObj(nameObj, &length);
    *bytes = std::string_view(text, length);
    // Tcl's strings hold a NUL as these two bytes.
    nul = "\xc0\x80";
  }
  if (bytes->find(nul) != std::string_view::npos) {
    return SetError(interp, codes::kNameNul,
                    "invalid name: it holds a NUL character");
  }
  return TCL_OK;
}

}  // namespace miniarc

int Miniarc_PathIsInVFS(Tcl_Obj* pathPtr) {
  // The list comes back with no reference taken.
  packshell::ObjRef info(Tcl_FSFileSystemInfo(pathPtr));
  if (!info) return 0;
  Tcl_Obj* typeName;
  if (Tcl_ListObjIndex(nullptr, info.get(), 0, &typeName) != TCL_OK ||
      !typeName) {
    return 0;
  }
  return Tcl_StringCaseMatch(Tcl_GetString(typeName), "*vfs*",
                             TCL_MATCH_NOCASE);
}
