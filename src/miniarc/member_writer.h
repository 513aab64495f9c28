// Writing CRAP members (crap_writer.cc, workspace.cc): the limits, the
// workspace the member writers share, and the streaming writer.
#pragma once

#include <tcl.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/alloc.h"
#include "common/status.h"
#include "crapvfs/archive_format.h"
#include "miniarc/add_file.h"
#include "miniarc/input_file.h"
#include "miniarc/messages.h"
#include "miniarc/options.h"

struct libdeflate_compressor;

namespace miniarc {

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

}  // namespace miniarc
