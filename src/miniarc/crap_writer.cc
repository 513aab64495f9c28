// The CRAP member writers, miniarc::crap::none::addfile (stored),
// miniarc::crap::zlib::addfile (raw deflate) and miniarc::crap::lzma::addfile
// (LZMA, as the runtime's decoder reads it): each appends one member, its
// header and then the file's bytes, at the archive channel's position and
// leaves the channel just after it. The header's layout comes from the
// archive format unit that the mount reads with. A call checks everything
// and opens its input before it writes; when it fails after that, the
// file gets back the bytes the call overwrote and its old length. The
// streaming writer here (StreamMember) also serves miniarc::crap::pack for
// files too large to hold whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/alloc.h"
#include "crapvfs/archive_format.h"
#include "miniarc/add_file.h"
#include "miniarc/archive_channel.h"
#include "miniarc/commands.h"
#include "miniarc/input_file.h"
#include "miniarc/lzma_encoder.h"
#include "miniarc/member_writer.h"
#include "miniarc/messages.h"
#include "miniarc/options.h"

namespace miniarc {
namespace {

using crapvfs::kMaxArchiveOffset;
using crapvfs::kRecordSize;
using crapvfs::MemberMethod;

constexpr int kStoredBufferSize = 32768;
constexpr int kDeflateBufferSize = 65536;
// Z_DEFAULT_COMPRESSION, which zlib takes for level 6; named as the number
// so that a script that asks for 6 keeps the same stream.
constexpr int kDefaultLevel = 6;

Status DeflateError(const z_stream& stream) {
  return Status::Error(codes::kZlibDeflate,
                       std::string("unexpected zlib deflate error: ") +
                           (stream.msg ? stream.msg : ""));
}

// Collects a member's data behind room for its header and writes it to the
// archive in as few writes as it can. A member that fits the buffer goes
// out in one write, header included, once its sizes are known; a larger one
// goes out each time the buffer fills, behind 256 zero bytes that Finish
// overwrites with the header. Every method that can fail returns false and
// leaves the failure in status().
class MemberWriter {
 public:
  // `buffer` holds kRecordSize + `capacity` bytes; `fileName` names the
  // input in messages. Writing starts at the descriptor's offset, which
  // must be `archive->start`.
  MemberWriter(ArchiveChannel* archive, const char* fileName, char* buffer,
               int capacity)
      : archive_(archive),
        fileName_(fileName),
        buffer_(buffer),
        capacity_(capacity) {}

  // Where the next data bytes go, and how many fit before Drain.
  char* space() { return buffer_ + kRecordSize + used_; }
  int spaceLeft() const { return capacity_ - used_; }
  // `count` bytes were placed at space().
  void Commit(int count) { used_ += count; }

  // Counts `count` bytes read from the input.
  bool CountInput(int count) {
    inputBytes_ += count;
    if (inputBytes_ > kMaxArchiveOffset) {
      return Fail(Status::Error(codes::kInputTooLarge,
                                Describe("error adding") + ": file too large"));
    }
    return true;
  }
  bool FailRead(int errorCode) {
    return Fail(Status::Errno(
        errorCode, Describe("error reading") + ": " + Tcl_ErrnoMsg(errorCode)));
  }
  bool Fail(Status status) {
    status_ = std::move(status);
    return false;
  }

  // Writes out what the buffer holds (behind the zero header the first
  // time) and empties it.
  bool Drain() {
    if (!WithinLimit()) return false;
    const char* from = buffer_ + kRecordSize;
    int64_t length = used_;
    if (!headerPlaced_) {
      std::memset(buffer_, 0, kRecordSize);
      from = buffer_;
      length += kRecordSize;
    }
    if (!WriteArchive(archive_, from, length)) return FailWrite();
    headerPlaced_ = true;
    flushed_ += used_;
    used_ = 0;
    return true;
  }

  // After a Drain: copies the rest of the input from descriptor `inFd` to
  // the archive inside the kernel (copy_file_range), until the input ends
  // or the kernel declines (another filesystem, a pipe). The caller's read
  // loop then carries on from wherever this stopped: it finds the end of
  // the file, or copies what is left and reports any failure as a read or
  // a write failure precisely. False at the size limits, or when the old
  // bytes to be covered cannot be saved.
  bool CopyInKernel(int inFd) {
    for (;;) {
      int64_t room =
          std::min(kMaxArchiveOffset - inputBytes_, kMaxMemberEnd - End());
      // One byte more than fits reveals an input too large.
      int64_t ask = std::min<int64_t>(room + 1, 1 << 30);
      // Over old bytes of the file, a piece at a time: each is saved
      // before the kernel covers it.
      if (End() < archive_->originalLength) {
        ask = std::min<int64_t>(ask, OverwrittenBytes::kMemoryLimit);
      }
      if (!SaveBeforeAppend(archive_, ask)) return FailWrite();
      archive_->written = true;
      ssize_t n = archive_->sink->CopyFrom(inFd, static_cast<size_t>(ask));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      archive_->appended += n;
      flushed_ += n;
      if (!CountInput(static_cast<int>(n)) || !WithinLimit()) return false;
    }
  }

  // Writes the header for `fields`, whose compressed size is set here to
  // the data bytes written, over its place at the start of the member,
  // with whatever data is still buffered. The descriptor ends after the
  // member's data.
  bool Finish(crapvfs::MemberFields fields) {
    if (!WithinLimit()) return false;
    fields.compressedSize = dataBytes();
    char header[kRecordSize];
    if (!crapvfs::EncodeMemberHeader(fields, header)) {
      return FailTooLarge();  // the sizes: checked, cannot happen
    }
    if (!headerPlaced_) {
      std::memcpy(buffer_, header, kRecordSize);
      if (!WriteArchive(archive_, buffer_, kRecordSize + used_)) {
        return FailWrite();
      }
      return true;
    }
    if (!WriteArchive(archive_, buffer_ + kRecordSize, used_) ||
        !WriteArchiveAt(archive_, header, kRecordSize, archive_->start)) {
      return FailWrite();
    }
    return true;
  }

  int64_t dataBytes() const { return flushed_ + used_; }
  int64_t inputBytes() const { return inputBytes_; }
  const Status& status() const { return status_; }

 private:
  int64_t End() const { return archive_->start + kRecordSize + dataBytes(); }
  bool WithinLimit() { return End() <= kMaxMemberEnd || FailTooLarge(); }
  bool FailTooLarge() {
    return Fail(Status::Error(codes::kArchiveTooLarge, kArchiveTooLarge));
  }
  bool FailWrite() {
    int code = errno;
    return Fail(Status::Errno(code, std::string("error writing \"") +
                                        archive_->name +
                                        "\": " + Tcl_ErrnoMsg(code)));
  }
  std::string Describe(const char* what) const {
    return std::string(what) + " \"" + fileName_ + "\"";
  }

  ArchiveChannel* archive_;
  const char* fileName_;
  char* buffer_;
  int capacity_;
  int used_ = 0;               // data bytes in the buffer
  int64_t flushed_ = 0;        // data bytes already in the archive
  int64_t inputBytes_ = 0;     // bytes read from the input
  bool headerPlaced_ = false;  // the zero header is in the archive
  Status status_;
};

// Stored: the input's bytes as they are. Native files go descriptor to
// descriptor; whatever does not fit the first buffer is copied by the
// kernel: measured on a cached 64 MiB file, 32 KiB reads and writes ran at
// 0.57 of `cp`'s speed (which copies in the kernel), 1 MiB ones at 0.9.
bool CopyStored(MemberSource* input, MemberWriter* out) {
  int kernelCopyFd = input->KernelCopyDescriptor();
  for (;;) {
    int n = input->Read(out->space(), out->spaceLeft());
    if (n < 0) return out->FailRead(errno);
    if (n == 0) return true;
    if (!out->CountInput(n)) return false;
    out->Commit(n);
    if (out->spaceLeft() > 0) continue;
    if (!out->Drain()) return false;
    if (kernelCopyFd >= 0) {
      if (!out->CopyInKernel(kernelCopyFd)) return false;
      kernelCopyFd = -1;
    }
  }
}

// Deflate: one raw stream, ended with Z_FINISH once the input is used up.
// The output goes wherever the writer has room; how it is divided does not
// change the stream's bytes.
bool CopyDeflated(MemberSource* input, MemberWriter* out, z_stream* stream,
                  char* inputBuffer, int bufferSize) {
  int flush = Z_NO_FLUSH;
  stream->avail_in = 0;
  for (;;) {
    if (stream->avail_in == 0 && flush == Z_NO_FLUSH) {
      int n = input->Read(inputBuffer, bufferSize);
      if (n < 0) return out->FailRead(errno);
      if (n == 0) {
        flush = Z_FINISH;
      } else {
        if (!out->CountInput(n)) return false;
        stream->next_in = reinterpret_cast<Bytef*>(inputBuffer);
        stream->avail_in = static_cast<uInt>(n);
      }
    }
    stream->next_out = reinterpret_cast<Bytef*>(out->space());
    stream->avail_out = static_cast<uInt>(out->spaceLeft());
    int code = deflate(stream, flush);
    out->Commit(out->spaceLeft() - static_cast<int>(stream->avail_out));
    if (code == Z_STREAM_END) return true;
    // Input and room are both there at every call: anything but Z_OK is
    // zlib reporting a fault.
    if (code != Z_OK) return out->Fail(DeflateError(*stream));
    if (out->spaceLeft() == 0 && !out->Drain()) return false;
  }
}

// LZMA: one stream for the member, its dictionary sized from the file's
// stated size (see LzmaMemberEncoder).
bool CopyLzma(MemberSource* input, MemberWriter* out, int64_t statedSize,
              int preset, char* inputBuffer, int bufferSize) {
  LzmaMemberEncoder encoder;
  lzma_ret code = encoder.Start(static_cast<uint64_t>(statedSize),
                                static_cast<uint32_t>(preset));
  if (code != LZMA_OK) return out->Fail(LzmaError(code));
  bool finish = false;
  const uint8_t* next = nullptr;
  size_t available = 0;
  for (;;) {
    if (available == 0 && !finish) {
      int n = input->Read(inputBuffer, bufferSize);
      if (n < 0) return out->FailRead(errno);
      if (n == 0) {
        finish = true;
      } else {
        if (!out->CountInput(n)) return false;
        next = reinterpret_cast<const uint8_t*>(inputBuffer);
        available = static_cast<size_t>(n);
      }
    }
    size_t written = 0;
    code = encoder.Code(
        &next, &available, reinterpret_cast<uint8_t*>(out->space()),
        static_cast<size_t>(out->spaceLeft()), &written, finish);
    out->Commit(static_cast<int>(written));
    if (code == LZMA_STREAM_END) return true;
    if (code != LZMA_OK) return out->Fail(LzmaError(code));
    if (out->spaceLeft() == 0 && !out->Drain()) return false;
  }
}

enum Option {
  kBufferSizeOption,
  kLevelOption,
  kMethodOption,
  kMtimeOption,
  kNameOption,
  kTempOption,
  kOptionCount
};

const OptionSpec kStoredOptions[] = {
    {"-buffersize", OptionType::kInt}, {"-level", OptionType::kAny},
    {"-method", OptionType::kAny},     {"-mtime", OptionType::kLong},
    {"-name", OptionType::kText},      {"-temp", OptionType::kAny},
    {nullptr, OptionType::kAny}};

const OptionSpec kCompressedOptions[] = {
    {"-buffersize", OptionType::kInt}, {"-level", OptionType::kInt},
    {"-method", OptionType::kAny},     {"-mtime", OptionType::kLong},
    {"-name", OptionType::kText},      {"-temp", OptionType::kAny},
    {nullptr, OptionType::kAny}};

int AddMember(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
              MemberMethod method) {
  AddFileCall call;
  if (BeginAddFile(interp, objc, objv, Positioning::kSeekable, &call) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  bool compressed = method != crapvfs::kMethodStored;
  OptionValue values[kOptionCount];
  if (ParseOptionList(interp, call.options,
                      compressed ? kCompressedOptions : kStoredOptions,
                      values) != TCL_OK) {
    return TCL_ERROR;
  }
  StreamSettings settings{kDefaultLevel,
                          compressed ? kDeflateBufferSize : kStoredBufferSize,
                          call.stat.st_size};
  if (values[kBufferSizeOption].given) {
    settings.bufferSize = static_cast<int>(values[kBufferSizeOption].number);
    if (settings.bufferSize < 1) {
      return SetError(interp, codes::kValueBufferSize,
                      "invalid buffer size: must be at least 1");
    }
  }
  crapvfs::MemberFields fields;
  if (MemberLevel(interp, method, values[kLevelOption], &settings.level) !=
          TCL_OK ||
      CheckMemberInput(interp, call, values[kNameOption], values[kMtimeOption],
                       method, &fields) != TCL_OK) {
    return TCL_ERROR;
  }
  WorkspaceLease lease;
  if (Status status = PrepareStream(&lease.get(), method, settings);
      !status.ok()) {
    return SetError(interp, status);
  }
  InputFile input;
  if (input.Open(interp, call.path, call.stat, call.inVfs, &call.native) !=
          TCL_OK ||
      StartWriting(interp, &call.archive, Positioning::kSeekable) != TCL_OK) {
    return TCL_ERROR;
  }
  // From here on the archive changes: a failure takes it back.
  InputFileSource source(&input);
  int64_t dataBytes;
  if (Status status = StreamMember(&lease.get(), &call.archive, call.fileName,
                                   &source, settings, &fields, &dataBytes);
      !status.ok()) {
    UndoWrites(&call.archive);
    return SetError(interp, status);
  }
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(dataBytes));
  return TCL_OK;
}

}  // namespace

int MemberLevel(Tcl_Interp* interp, MemberMethod method,
                const OptionValue& level, int* result) {
  *result = kDefaultLevel;
  if (method == crapvfs::kMethodStored || !level.given) return TCL_OK;
  bool lzma = method == crapvfs::kMethodLzma;
  // LZMA's presets begin at 0, the fastest.
  if (level.number < (lzma ? 0 : 1) || level.number > 9) {
    return SetError(interp, codes::kValueLevel,
                    lzma ? "invalid level: must be between 0 and 9"
                         : "invalid level: must be between 1 and 9");
  }
  *result = static_cast<int>(level.number);
  return TCL_OK;
}

int StoredMemberName(Tcl_Interp* interp, Tcl_Obj* pathPtr,
                     const OptionValue& nameOption, std::string_view* stored) {
  // An empty -name stands for fileName in every respect, the length limit
  // included; the limit counts a leading "/", which is not stored.
  if (ChosenMemberName(interp, pathPtr, nameOption, stored) != TCL_OK) {
    return TCL_ERROR;
  }
  if (stored->size() > static_cast<size_t>(crapvfs::kNameFieldSize)) {
    return SetError(interp, codes::kNameTooLong, "filename too long");
  }
  if (!stored->empty() && stored->front() == '/') stored->remove_prefix(1);
  return TCL_OK;
}

int CheckMemberInput(Tcl_Interp* interp, const AddFileCall& call,
                     const OptionValue& name, const OptionValue& mtime,
                     MemberMethod method, crapvfs::MemberFields* fields) {
  std::string_view stored;
  if (StoredMemberName(interp, call.path, name, &stored) != TCL_OK) {
    return TCL_ERROR;
  }
  // A directory is no member; a native one would fail at its first read,
  // one inside a mounted archive would read as an empty file.
  if (S_ISDIR(call.stat.st_mode)) {
    return SetPosixError(interp, EISDIR,
                         std::string("error adding \"") + call.fileName +
                             "\": " + Tcl_ErrnoMsg(EISDIR));
  }
  if (call.stat.st_size > kMaxArchiveOffset) {
    return SetError(
        interp, codes::kInputTooLarge,
        std::string("error adding \"") + call.fileName + "\": file too large");
  }
  // A stored member is as large as the file: one that cannot end below the
  // limit is known not to fit before any byte of it is written.
  if (method == crapvfs::kMethodStored && S_ISREG(call.stat.st_mode) &&
      !MemberFits(call.archive.start, call.stat.st_size)) {
    return SetError(interp, codes::kArchiveTooLarge, kArchiveTooLarge);
  }
  int64_t time = mtime.given ? mtime.number : call.stat.st_mtime;
  *fields = crapvfs::MemberFields{stored, method, 0, 0, time};
  // The header for the sizes still unknown, encoded now so that a field
  // that cannot hold its value fails the call before anything is written.
  char header[kRecordSize];
  if (!crapvfs::EncodeMemberHeader(*fields, header)) {
    return SetError(interp, codes::kValueMtime,
                    "mtime out of range: " + std::to_string(time));
  }
  return TCL_OK;
}

Status PrepareStream(Workspace* workspace, MemberMethod method,
                     const StreamSettings& settings) {
  bool compressed = method != crapvfs::kMethodStored;
  if (!workspace->Reserve(compressed ? settings.bufferSize : 0,
                          size_t{kRecordSize} + settings.bufferSize)) {
    return Status::Errno(ENOMEM, "not enough memory for buffers of " +
                                     std::to_string(settings.bufferSize) +
                                     " bytes");
  }
  if (method == crapvfs::kMethodDeflate &&
      workspace->BeginStream(settings.level) != Z_OK) {
    Status status = DeflateError(*workspace->stream());
    workspace->EndStream();
    return status;
  }
  return Status();
}

Status StreamMember(Workspace* workspace, ArchiveChannel* archive,
                    const char* fileName, MemberSource* source,
                    const StreamSettings& settings,
                    crapvfs::MemberFields* fields, int64_t* dataBytes) {
  MemberWriter out(archive, fileName, workspace->output(), settings.bufferSize);
  bool copied = false;
  switch (fields->method) {
    case crapvfs::kMethodStored:
      copied = CopyStored(source, &out);
      break;
    case crapvfs::kMethodDeflate:
      copied = CopyDeflated(source, &out, workspace->stream(),
                            workspace->input(), settings.bufferSize);
      break;
    case crapvfs::kMethodLzma:
      copied = CopyLzma(source, &out, settings.statedSize, settings.level,
                        workspace->input(), settings.bufferSize);
      break;
  }
  if (copied) {
    // The size read, not the size stated before: a file that changed
    // meanwhile still gives a member whose header matches its data.
    fields->uncompressedSize = out.inputBytes();
    copied = out.Finish(*fields);
  }
  if (!copied) {
    // The stream stopped mid-member, or in a fault: made anew next time.
    if (fields->method == crapvfs::kMethodDeflate) workspace->EndStream();
    return out.status();
  }
  *dataBytes = out.dataBytes();
  return Status();
}

int MiniarcCrapAddNoneObjCmd(ClientData, Tcl_Interp* interp, int objc,
                             Tcl_Obj* const objv[]) {
  return AddMember(interp, objc, objv, crapvfs::kMethodStored);
}

int MiniarcCrapAddZlibObjCmd(ClientData, Tcl_Interp* interp, int objc,
                             Tcl_Obj* const objv[]) {
  return AddMember(interp, objc, objv, crapvfs::kMethodDeflate);
}

int MiniarcCrapAddLzmaObjCmd(ClientData, Tcl_Interp* interp, int objc,
                             Tcl_Obj* const objv[]) {
  return AddMember(interp, objc, objv, crapvfs::kMethodLzma);
}

}  // namespace miniarc
