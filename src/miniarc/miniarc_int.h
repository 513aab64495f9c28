// Records and functions shared by the files of the miniarc unit: the option
// lists of the commands, the archive channel a command writes to, the input
// file it copies, the whole output file of gzip and gunzip, and the commands
// themselves, and the workspace and streaming writer that the CRAP member
// commands share. The add-file commands all run
// the same way: check every argument, open the input, and only then write;
// a failure after the first write gives the file back the bytes the call
// overwrote and its old length. (The tar writer, which may write to a pipe,
// takes back only a failed write; an input that fails midway still
// completes its member.)
#pragma once

#include <sys/stat.h>
#include <tcl.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "crapvfs/archive_format.h"
#include "miniarc/archive_sink.h"

struct libdeflate_compressor;

namespace miniarc {

// ---------------------------------------------------------------------------
// Options.

enum class OptionType {
  kInt,   // Tcl_GetIntFromObj
  kLong,  // Tcl_GetLongFromObj
  kBool,  // Tcl_GetBooleanFromObj: number is 0 or 1
  kText,  // kept as given
  kAny,   // accepted, never read: the value is not even converted
};

// One row of a command's option table. Tables end with a row whose name is
// null, and are looked up with Tcl_GetIndexFromObjStruct, so that unique
// abbreviations work and an unknown word gets Tcl's message listing the
// table.
struct OptionSpec {
  const char* name;  // with its "-"
  OptionType type;
};

// What a parse found for one row of the table, at the same index.
struct OptionValue {
  bool given = false;
  long number = 0;         // kInt, kLong and kBool
  packshell::ObjRef text;  // kText and kAny: the value object
};

// Scans `objc` words from `objv[0]` as option-value pairs, stopping at the
// first word that does not begin with "-". `values` has one element per row
// of `table`; an option given twice keeps its last value. `*consumed`, when
// not null, receives the index of the word the scan stopped at. TCL_ERROR
// with Tcl's message for an unknown or ambiguous option or a malformed
// number, or "no argument given for " and the option word when the word is
// last.
int ParseOptionWords(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                     const OptionSpec* table, std::span<OptionValue> values,
                     int* consumed);

// The add-file commands' form: the options are the elements of one list
// (null: no options); the scan stops silently at a word without "-".
// TCL_ERROR as above, or with Tcl's message for a malformed list.
int ParseOptionList(Tcl_Interp* interp, Tcl_Obj* list, const OptionSpec* table,
                    std::span<OptionValue> values);

// ---------------------------------------------------------------------------
// The archive channel.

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

// ---------------------------------------------------------------------------
// The input file.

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

// ---------------------------------------------------------------------------
// A whole output file (gzip, gunzip).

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

// `name` in double quotes, as messages name files and channels.
std::string Quoted(const char* name);

// Every command fails through the adapters of common/tcl_result.h, which
// set the message and the errorCode together: a code of
// common/error_codes.h, or the POSIX triple for a system error.
using packshell::SetError;
using packshell::SetPosixError;
using packshell::Status;
namespace codes = packshell::codes;

// ---------------------------------------------------------------------------
// Writing CRAP members (crap_writer.cc, workspace.cc).

// The end record follows the last member, and the whole file must stay
// below 2 GiB: a member may end no later than 256 bytes before that.
inline constexpr int64_t kMaxMemberEnd =
    crapvfs::kMaxArchiveOffset - crapvfs::kRecordSize;
inline constexpr char kArchiveTooLarge[] =
    "archive too large: the format's offsets stop at 2 GiB";

// Whether a member of `dataBytes` data bytes whose header is written at
// `start` ends at or below kMaxMemberEnd. Every writer asks this before
// its first write and fails with kArchiveTooLarge when it does not.
inline bool MemberFits(int64_t start, int64_t dataBytes) {
  return start + crapvfs::kRecordSize + dataBytes <= kMaxMemberEnd;
}

// The name a CRAP member is stored under, the same for every writer and for
// miniarc::crap::copy: ChosenMemberName's, at most crapvfs::kNameFieldSize
// bytes counting a leading "/", which is then not stored. `*stored` points
// into `pathPtr`'s or the option's value. TCL_ERROR with ChosenMemberName's
// message or "filename too long".
int StoredMemberName(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                     const OptionValue& nameOption, std::string_view* stored);

// What a member writer writes with: two buffers, the deflate stream of the
// streaming writer and the whole-buffer deflate compressor of
// miniarc::crap::pack.
//
// A deflate stream made and ended for every file (at memory level 9 its
// state is some 400 KiB) has glibc hand the memory back to the system after
// each file and fault it in again: 10,000 small files were measured at 5 to
// 11 s that way, against 0.3 s for `tar -czf` of the same tree. The process
// therefore keeps one workspace (see WorkspaceLease) and resets the stream
// per member.
class Workspace {
 public:
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() { Release(); }

  // Makes the input buffer at least `inputSize` and the output buffer at
  // least `outputSize` bytes; a buffer that grows loses its contents. False
  // when memory runs out.
  bool Reserve(size_t inputSize, size_t outputSize);
  char* input() { return input_.get(); }
  char* output() { return output_.get(); }

  // Gives back the stream, the compressor and both buffers.
  void Release();

  // Gives back buffers too large to keep between calls (above 1 MiB).
  void TrimBuffers();

  // Readies the stream for a new member at `level`: a reset when the kept
  // stream has that level, else a stream made anew with the writer's fixed
  // parameters (raw deflate, 2^15-byte window, memory level 9, default
  // strategy). Either gives the bytes of a fresh deflateInit2. Returns
  // zlib's code.
  int BeginStream(int level);
  z_stream* stream() { return &stream_; }

  // After a deflate error: the next member starts from a new stream.
  void EndStream();

  // libdeflate's compressor at `level`, kept for the next call at the same
  // level; null when memory runs out. Valid until the next call or Release.
  libdeflate_compressor* Compressor(int level);

 private:
  packshell::MemPtr<char> input_;
  size_t inputCapacity_ = 0;
  packshell::MemPtr<char> output_;
  size_t outputCapacity_ = 0;
  z_stream stream_{};
  bool streamReady_ = false;
  int streamLevel_ = 0;
  libdeflate_compressor* compressor_ = nullptr;  // libdeflate's allocation
  int compressorLevel_ = 0;
};

// The thread's kept workspace, or a workspace of its own for a call made
// while another is under way: reading an input may run a script (a
// filesystem written in Tcl), and that script may add files itself; a call
// that takes a second lease also gets one of its own. The kept buffers go
// back (TrimBuffers) when the lease ends, the rest when the thread exits.
class WorkspaceLease {
 public:
  WorkspaceLease();
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  ~WorkspaceLease();
  Workspace& get() { return *workspace_; }

 private:
  std::unique_ptr<Workspace> own_;  // null when the kept one is leased
  Workspace* workspace_;
};

// The -level of a member writer for `method`: deflate 1 to 9, LZMA's preset
// 0 to 9, both 6 unless given; a stored member has none, and its option is
// not looked at. TCL_ERROR with "invalid level: must be between ...".
int MemberLevel(Tcl_Interp* interp, crapvfs::MemberMethod method,
                const OptionValue& level, int* result);

// The checks every CRAP file writer makes before it opens its input, given
// its parsed -name and -mtime: the stored name (StoredMemberName), a
// directory refused, the 2 GiB limit on
// the size stated (for a stored member, on where it would end), and
// the header encoded once, so that a field that cannot hold its value fails
// the call before anything is written. Fills `fields` with sizes 0; its
// name points into `call`'s path or `name`'s value. TCL_ERROR with the
// writers' messages.
int CheckMemberInput(Tcl_Interp* interp, const AddFileCall& call,
                     const OptionValue& name, const OptionValue& mtime,
                     crapvfs::MemberMethod method,
                     crapvfs::MemberFields* fields);

// Where a streamed member's bytes come from: the input file itself, or a
// source that digests what passes (miniarc::crap::pack).
class MemberSource {
 public:
  // Up to `toRead` bytes into `buffer`: a count, 0 at the end, -1 with
  // errno.
  virtual int Read(char* buffer, int toRead) = 0;

  // A descriptor whose remaining bytes a stored member may take inside the
  // kernel (copy_file_range) instead of through Read, or -1.
  virtual int KernelCopyDescriptor() const = 0;

 protected:
  ~MemberSource() = default;
};

// The input file as a member source, its descriptor (if any) serving the
// kernel copy.
class InputFileSource final : public MemberSource {
 public:
  explicit InputFileSource(InputFile* file) : file_(file) {}
  int Read(char* buffer, int toRead) override {
    return file_->Read(buffer, toRead);
  }
  int KernelCopyDescriptor() const override { return file_->fd(); }

 private:
  InputFile* file_;
};

// How a member is streamed.
struct StreamSettings {
  int level;           // see MemberLevel; unused for a stored member
  int bufferSize;      // of each buffer: the data moves in pieces this size
  int64_t statedSize;  // the input's size before reading: LZMA's dictionary
};

// Readies `workspace` for streaming a member of `method`: its buffers and,
// for deflate, its stream. ENOMEM or {MINIARC ZLIB DEFLATE} when it cannot.
Status PrepareStream(Workspace* workspace, crapvfs::MemberMethod method,
                     const StreamSettings& settings);

// Writes one member from `source` as it is read, with the workspace that
// PrepareStream readied: a placeholder header, the data, then the header for
// `*fields` (name, method and mtime as given; the sizes, set here, those of
// the bytes read and written) in its place. The descriptor must stand at
// `archive->start`, and is left after the member. `*dataBytes` receives
// the member's data bytes. On failure (a read or write error with its
// errno, the input or the archive grown too large, a compressor's fault;
// the message names the input as `fileName`) the archive may hold part of
// the member, which the caller takes back with UndoWrites.
Status StreamMember(Workspace* workspace, ArchiveChannel* archive,
                    const char* fileName, MemberSource* source,
                    const StreamSettings& settings,
                    crapvfs::MemberFields* fields, int64_t* dataBytes);

// ---------------------------------------------------------------------------
// Commands.

// miniarc::zip::addfile: refuses, whatever its arguments.
int MiniarcZipAddFileObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]);
// miniarc::tar::addfile miniarcHandle nativeHandle fileName ?options?:
// appends one tar member, its header and for a regular file its data
// filled to a multiple of 512 bytes.
int MiniarcTarAddFileObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]);
// miniarc::crap::none::addfile and miniarc::crap::zlib::addfile.
int MiniarcCrapAddNoneObjCmd(ClientData clientData, Tcl_Interp* interp,
                             int objc, Tcl_Obj* const objv[]);
int MiniarcCrapAddZlibObjCmd(ClientData clientData, Tcl_Interp* interp,
                             int objc, Tcl_Obj* const objv[]);
// miniarc::crap::lzma::addfile: the same options as the deflate writer,
// -level being LZMA's preset, 0 to 9 (default 6).
int MiniarcCrapAddLzmaObjCmd(ClientData clientData, Tcl_Interp* interp,
                             int objc, Tcl_Obj* const objv[]);
// miniarc::crap::pack miniarcHandle nativeHandle fileName ?options?: one
// member read once, digested and compressed (stored when that does not
// make it smaller); options -level, -method zlib|lzma|none, -mtime, -name.
// Returns {dataBytes method sha1 size}: the member's data bytes, the method
// it was written with, the SHA-1 of the file's bytes in hex and their count.
int MiniarcCrapPackObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]);
// miniarc::crap::copy miniarcHandle nativeHandle memberPath ?options?:
// appends a member of a mounted archive as it is stored there, header and
// data, without decoding it (options -name and -mtime, as the writers').
int MiniarcCrapCopyObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]);
// miniarc::crap::end miniarcHandle nativeHandle firstHeaderOffset: writes
// the end record that closes an archive whose first member header is at
// the offset given.
int MiniarcCrapEndObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                         Tcl_Obj* const objv[]);
// miniarc::crap::limits: the format's limits as a dict: nameBytes, the
// longest member name (kNameFieldSize); memberBytes, the most data bytes
// one member holds, either size; archiveBytes, the largest file that can
// end in an archive, whatever precedes it included (every offset lies
// below it).
int MiniarcCrapLimitsObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]);
// miniarc::crap::start mountPoint: where the archive mounted there begins
// in its file, that is the size of whatever precedes it (for a wrapped
// executable, the runtime).
int MiniarcCrapStartObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                           Tcl_Obj* const objv[]);

// miniarc::gzip ?options? filename ?gzFilename? and
// miniarc::gunzip ?options? gzFilename ?filename?.
int MiniarcGzipObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                      Tcl_Obj* const objv[]);
int MiniarcGunzipObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                        Tcl_Obj* const objv[]);

}  // namespace miniarc
