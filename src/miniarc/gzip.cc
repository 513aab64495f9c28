// miniarc::gzip and miniarc::gunzip: a whole file compressed into a gzip
// file of one member, and a gzip file of any number of members expanded.
// gzip writes the member's header and trailer itself around the deflate
// stream that ChunkedDeflater makes on several threads; gunzip is zlib's
// inflate with its gzip wrapper. The plain side is read and written by
// descriptor. The output appears under
// its final name only once it is complete (OutputFile), and -delete removes
// the input only after that.
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "miniarc/chunked_deflate.h"
#include "miniarc/commands.h"
#include "miniarc/input_file.h"
#include "miniarc/messages.h"
#include "miniarc/miniarc.h"
#include "miniarc/options.h"
#include "miniarc/output_file.h"

namespace miniarc {
namespace {

constexpr char kGzipUsage[] = "?options? filename ?gzFilename?";
constexpr char kGunzipUsage[] = "?options? gzFilename ?filename?";

// gunzip's bytes per read of the input and per write of the output. Larger
// chunks than 32 KiB spare system calls on the plain side, the side that
// costs: 128 KiB kept the write count of a 64 MiB file at 512.
constexpr int kChunkSize = 1 << 17;

// inflate with the gzip wrapper (window bits 15, plus 16).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kDefaultLevel = 6;

constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};
constexpr int kGzipHeaderSize = 10;
constexpr int kGzipTrailerSize = 8;

// The member header zlib's gzip wrapper writes: deflate, no flags (no file
// name), time 0, the extra flags that say which compression was used, and
// OS 3 (Unix). With no name and no time, the same bytes always give the same
// file.
void GzipHeader(int level, unsigned char header[kGzipHeaderSize]) {
  const unsigned char extraFlags = level == 9  ? 2  // slowest
                                   : level < 2 ? 4  // fastest
                                               : 0;
  const unsigned char bytes[kGzipHeaderSize] = {
      kGzipMagic[0], kGzipMagic[1], Z_DEFLATED, 0, 0, 0, 0, 0, extraFlags, 3};
  std::memcpy(header, bytes, kGzipHeaderSize);
}

void StoreLittleEndian32(uint32_t value, unsigned char* to) {
  for (int i = 0; i < 4; ++i, value >>= 8) {
    to[i] = static_cast<unsigned char>(value & 0xff);
  }
}

enum GzipOption { kDeleteOption, kLevelOption, kGzipOptionCount };
const OptionSpec kGzipOptions[] = {{"-delete", OptionType::kBool},
                                   {"-level", OptionType::kInt},
                                   {nullptr, OptionType::kAny}};
// The same first row: kDeleteOption indexes both tables.
const OptionSpec kGunzipOptions[] = {{"-delete", OptionType::kBool},
                                     {nullptr, OptionType::kAny}};

// The failure `what` (such as "error writing") of the file `pathPtr`
// names, for the system's reason `errorCode`.
Status FileFailure(const char* what, Tcl_Obj* pathPtr, int errorCode) {
  return Status::Errno(errorCode, std::string(what) + " " +
                                      Quoted(Tcl_GetString(pathPtr)) + ": " +
                                      Tcl_ErrnoMsg(errorCode));
}

// zlib's reason in words a reader of the message takes in: a check that
// failed says which.
const char* SaidReason(const char* reason) {
  if (std::strcmp(reason, "incorrect data check") == 0) {
    return "data check failed";
  }
  if (std::strcmp(reason, "incorrect length check") == 0) {
    return "length check failed";
  }
  return reason;
}

// The failure `what` of the file `pathPtr` names for zlib's `reason` (a
// static string); the code is zlib's own reason, as {MINIARC ZLIB reason}.
Status ZlibFailure(const char* what, Tcl_Obj* pathPtr, const char* reason) {
  return Status::Error(packshell::ErrorCode{"MINIARC", "ZLIB", reason},
                       std::string(what) + " " +
                           Quoted(Tcl_GetString(pathPtr)) + ": " +
                           SaidReason(reason));
}

// zlib's message for a stream, or a description of its code when zlib left
// none (it sets none for running out of memory).
const char* ZlibReason(const z_stream& stream, int code) {
  if (stream.msg) return stream.msg;
  return code == Z_MEM_ERROR ? "not enough memory" : "unexpected zlib error";
}

// Scans the options from objv[1]; `*names` receives the words after them
// and `*nameCount` their number. A usage error when there is no argument at
// all; the caller checks for the file name itself, after the options'
// values.
int ParseCall(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
              const OptionSpec* table, std::span<OptionValue> values,
              const char* usage, Tcl_Obj* const** names, int* nameCount) {
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, usage);
    return TCL_ERROR;
  }
  int consumed;
  if (ParseOptionWords(interp, objc - 1, objv + 1, table, values, &consumed) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  *names = objv + 1 + consumed;
  *nameCount = objc - 1 - consumed;
  return TCL_OK;
}

// The two files of a call: the input opened for reading, the output made
// beside its final name.
struct Files {
  Tcl_StatBuf stat;
  NativePath native;
  bool inVfs = false;
  InputFile input;
  OutputFile output;

  // Stats and opens `inputPath`, then makes the output (a new file gets
  // `createMode` less the umask). TCL_ERROR with "cannot open \"NAME\": "
  // and the system's reason for the input, or OutputFile's messages.
  int Open(Tcl_Interp* interp, Tcl_Obj* inputPath, Tcl_Obj* outputPath,
           mode_t createMode) {
    bool opened = StatInput(inputPath, &native, &stat, &inVfs) == 0 &&
                  input.Open(interp, inputPath, stat, inVfs, &native) == TCL_OK;
    if (!opened) {
      int errorCode = Tcl_GetErrno();
      return SetPosixError(interp, errorCode,
                           "cannot open " + Quoted(Tcl_GetString(inputPath)) +
                               ": " + Tcl_ErrnoMsg(errorCode));
    }
    // Only a native input can be the output's file.
    return output.Open(interp, outputPath, createMode, inVfs ? nullptr : &stat);
  }
};

// The end of a call that succeeded: -delete removes the input only now
// that the output is complete (a failure to delete is not reported).
int Succeed(Tcl_Interp* interp, const OptionValue& deleteValue,
            Tcl_Obj* inputPath) {
  if (deleteValue.given && deleteValue.number) Tcl_FSDeleteFile(inputPath);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// gunzip's two chunk buffers.
struct Buffers {
  packshell::MemPtr<char> input;
  packshell::MemPtr<char> output;
  bool Allocate() {
    input.reset(static_cast<char*>(packshell::MemAttemptAlloc(kChunkSize)));
    output.reset(static_cast<char*>(packshell::MemAttemptAlloc(kChunkSize)));
    return input && output;
  }
};

// An inflate stream with the gzip wrapper, ended with the call.
class GzipStream {
 public:
  GzipStream() = default;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() {
    if (started_) inflateEnd(&stream_);
  }

  // Reads gzip members only; the caller looks for the magic first. zlib's
  // code: Z_OK, or Z_MEM_ERROR.
  int InitInflate() {
    int code = inflateInit2(&stream_, kGzipWindowBits);
    started_ = code == Z_OK;
    return code;
  }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool started_ = false;
};

// Expands `input` into `output` as zlib's gz reader reads a file:
//
//   start --magic 1f 8b--> member --its end--> next --magic--> member
//   start --anything else--> copy: the whole file, unchanged
//   next --anything else, or the end of the input--> done
//
// so that the bytes after the last member that do not begin another one
// are ignored, and a file that does not begin with the magic (or has fewer
// than two bytes) is copied as it is. A failure names the input as
// `inputPath` (a read, damaged data: zlib's reason or a truncation) or the
// output as `outputPath` (a write).
class Expander {
 public:
  Expander(InputFile* input, Tcl_Obj* inputPath, OutputFile* output,
           Tcl_Obj* outputPath, z_stream* stream, Buffers* buffers)
      : input_(input),
        inputPath_(inputPath),
        output_(output),
        outputPath_(outputPath),
        stream_(stream),
        in_(buffers->input.get()),
        out_(buffers->output.get()) {}

  Status Run() {
    stream_->next_in = reinterpret_cast<Bytef*>(in_);
    stream_->avail_in = 0;
    if (!Fill(2)) return ReadFailure();
    if (!AtMagic()) return Copy();
    for (;;) {
      Status status = ExpandMember();
      if (!status.ok()) return status;
      if (!Fill(2)) return ReadFailure();
      if (!AtMagic()) return Status();
      inflateReset(stream_);
    }
  }

 private:
  // Reads until `want` bytes are at hand or the input ends, keeping those
  // not yet used at the start of the buffer. False when a read fails.
  bool Fill(unsigned want) {
    if (stream_->avail_in > 0 &&
        stream_->next_in != reinterpret_cast<Bytef*>(in_)) {
      std::memmove(in_, stream_->next_in, stream_->avail_in);
    }
    stream_->next_in = reinterpret_cast<Bytef*>(in_);
    while (stream_->avail_in < want && !atEnd_) {
      int n = input_->Read(in_ + stream_->avail_in,
                           kChunkSize - static_cast<int>(stream_->avail_in));
      if (n < 0) return false;
      if (n == 0) atEnd_ = true;
      stream_->avail_in += static_cast<unsigned>(n);
    }
    return true;
  }

  bool AtMagic() const {
    return stream_->avail_in >= 2 && stream_->next_in[0] == kGzipMagic[0] &&
           stream_->next_in[1] == kGzipMagic[1];
  }

  Status ReadFailure() const {
    return FileFailure("error reading", inputPath_, errno);
  }
  Status WriteFailure() const {
    return FileFailure("error writing", outputPath_, errno);
  }

  Status Copy() {
    for (;;) {
      if (stream_->avail_in > 0 && !output_->Write(in_, stream_->avail_in)) {
        return WriteFailure();
      }
      if (atEnd_) return Status();
      stream_->avail_in = 0;
      if (!Fill(1)) return ReadFailure();
    }
  }

  Status ExpandMember() {
    for (;;) {
      if (stream_->avail_in == 0 && !atEnd_ && !Fill(1)) {
        return ReadFailure();
      }
      stream_->next_out = reinterpret_cast<Bytef*>(out_);
      stream_->avail_out = kChunkSize;
      int code = inflate(stream_, Z_NO_FLUSH);
      size_t produced = kChunkSize - stream_->avail_out;
      if (produced > 0 && !output_->Write(out_, produced)) {
        return WriteFailure();
      }
      if (code == Z_STREAM_END) return Status();
      if (code == Z_OK) continue;
      // No progress: inflate wants input, and there is none left.
      if (code == Z_BUF_ERROR && stream_->avail_in == 0) {
        if (!atEnd_) continue;
        return ZlibFailure("error reading", inputPath_,
                           "unexpected end of file");
      }
      return ZlibFailure("error reading", inputPath_,
                         ZlibReason(*stream_, code));
    }
  }

  InputFile* input_;
  Tcl_Obj* inputPath_;
  OutputFile* output_;
  Tcl_Obj* outputPath_;
  z_stream* stream_;
  char* in_;
  char* out_;
  bool atEnd_ = false;  // a read returned 0
};

// The files a call names: the input first, and the output when a second
// name is given (else `outputPath` stays empty, for the caller to derive
// from the input's name). Fails with the usage message when none is named.
int NamedFiles(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* usage,
               Tcl_Obj* const* names, int nameCount, Tcl_Obj** inputPath,
               packshell::ObjRef* outputPath) {
  if (nameCount == 0) {
    Tcl_WrongNumArgs(interp, 1, objv, usage);
    return TCL_ERROR;
  }
  *inputPath = names[0];
  if (nameCount == 2) *outputPath = packshell::ObjRef(names[1]);
  return TCL_OK;
}

}  // namespace

int MiniarcGzipObjCmd(ClientData, Tcl_Interp* interp, int objc,
                      Tcl_Obj* const objv[]) {
  OptionValue values[kGzipOptionCount];
  Tcl_Obj* const* names;
  int nameCount;
  if (ParseCall(interp, objc, objv, kGzipOptions, values, kGzipUsage, &names,
                &nameCount) != TCL_OK) {
    return TCL_ERROR;
  }
  int level = kDefaultLevel;
  if (values[kLevelOption].given) {
    if (values[kLevelOption].number < 0 || values[kLevelOption].number > 9) {
      return SetError(interp, codes::kValueLevel,
                      "Bad -level.  Must be between 0 and 9.");
    }
    level = static_cast<int>(values[kLevelOption].number);
  }
  Tcl_Obj* inputPath;
  packshell::ObjRef outputPath;
  if (NamedFiles(interp, objv, kGzipUsage, names, nameCount, &inputPath,
                 &outputPath) != TCL_OK) {
    return TCL_ERROR;
  }
  if (!outputPath) {
    outputPath = packshell::ObjRef(Tcl_DuplicateObj(inputPath));
    Tcl_AppendToObj(outputPath.get(), ".gz", 3);
  }

  ChunkedDeflater deflater(level, ChunkedDeflater::DefaultWorkers());
  if (deflater.Init() != Z_OK) {
    return SetPosixError(interp, ENOMEM, "not enough memory");
  }
  Files files;
  if (files.Open(interp, inputPath, outputPath.get(), 0666) != TCL_OK) {
    return TCL_ERROR;
  }

  OutputFile* output = &files.output;
  unsigned char header[kGzipHeaderSize];
  GzipHeader(level, header);
  if (!output->Write(reinterpret_cast<const char*>(header), sizeof header)) {
    return SetError(interp,
                    FileFailure("error writing", outputPath.get(), errno));
  }
  InputFile* input = &files.input;
  Status status = deflater.Run(
      [input, inputPath](char* buffer, int toRead, int* count) {
        *count = input->Read(buffer, toRead);
        return *count < 0 ? FileFailure("error reading", inputPath, errno)
                          : Status();
      },
      [output, &outputPath](const char* data, size_t length) {
        return output->Write(data, length)
                   ? Status()
                   : FileFailure("error writing", outputPath.get(), errno);
      });
  if (!status.ok()) {
    // zlib's own failure names no file; the message names the output.
    if (!status.IsSystem() && std::strcmp(status.code().kind, "ZLIB") == 0) {
      status = ZlibFailure("error writing", outputPath.get(),
                           status.code().detail);
    }
    return SetError(interp, status);
  }
  unsigned char trailer[kGzipTrailerSize];
  StoreLittleEndian32(deflater.crc(), trailer);
  // ISIZE: the length modulo 2^32.
  StoreLittleEndian32(static_cast<uint32_t>(deflater.length()), trailer + 4);
  if (!output->Write(reinterpret_cast<const char*>(trailer), sizeof trailer)) {
    return SetError(interp,
                    FileFailure("error writing", outputPath.get(), errno));
  }
  if (!files.output.Commit()) {
    return SetError(interp,
                    FileFailure("error closing", outputPath.get(), errno));
  }
  return Succeed(interp, values[kDeleteOption], inputPath);
}

int MiniarcGunzipObjCmd(ClientData, Tcl_Interp* interp, int objc,
                        Tcl_Obj* const objv[]) {
  OptionValue values[kGzipOptionCount];
  Tcl_Obj* const* names;
  int nameCount;
  if (ParseCall(interp, objc, objv, kGunzipOptions,
                std::span(values, kDeleteOption + 1), kGunzipUsage, &names,
                &nameCount) != TCL_OK) {
    return TCL_ERROR;
  }
  Tcl_Obj* inputPath;
  packshell::ObjRef outputPath;
  if (NamedFiles(interp, objv, kGunzipUsage, names, nameCount, &inputPath,
                 &outputPath) != TCL_OK) {
    return TCL_ERROR;
  }
  if (!outputPath) {
    int length;
    const char* text = Tcl_GetStringFromObj(inputPath, &length);
    // Without ".gz" the output's name would be the input's own.
    if (!Tcl_StringCaseMatch(text, "*.gz", TCL_MATCH_NOCASE)) {
      return SetError(interp, codes::kOutputNoName,
                      "no output name for " + Quoted(Tcl_GetString(inputPath)) +
                          ": it does not end in \".gz\"");
    }
    outputPath = packshell::ObjRef(Tcl_NewStringObj(text, length - 3));
  }

  GzipStream inflater;
  Buffers buffers;
  if (inflater.InitInflate() != Z_OK || !buffers.Allocate()) {
    return SetPosixError(interp, ENOMEM, "not enough memory");
  }
  Files files;
  if (files.Open(interp, inputPath, outputPath.get(), 0644) != TCL_OK) {
    return TCL_ERROR;
  }

  Status status = Expander(&files.input, inputPath, &files.output,
                           outputPath.get(), inflater.get(), &buffers)
                      .Run();
  if (!status.ok()) return SetError(interp, status);
  if (!files.output.Commit()) {
    return SetError(interp,
                    FileFailure("error closing", outputPath.get(), errno));
  }
  return Succeed(interp, values[kDeleteOption], inputPath);
}

}  // namespace miniarc
