// miniarc::crap::pack, the wrap tool's member writer: one CRAP member from a
// file read once, which also yields the file's SHA-1 for the manifest, and
// stored instead of compressed when compression does not make it smaller,
// decided before anything is written. (With the add-file commands the wrap
// tool read every file a second time for its digest, and wrote a member
// twice when it had to be stored after all.) Checks, undo and the header
// are those of the add-file commands (crap_writer.cc).
#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "crapvfs/archive_format.h"
#include "miniarc/add_file.h"
#include "miniarc/archive_channel.h"
#include "miniarc/commands.h"
#include "miniarc/input_file.h"
#include "miniarc/lzma_encoder.h"
#include "miniarc/member_writer.h"
#include "miniarc/messages.h"
#include "miniarc/options.h"
#include "sha1/sha1.h"

namespace miniarc {
namespace {

using crapvfs::kRecordSize;
using crapvfs::MemberMethod;
using packshell::sha1::Sha1Context;

// Files stated at up to 16 MiB are read whole and compressed in one call:
// deflate by libdeflate, which on Debian's tcllib (735 files, 10.1 MB) ran
// at level 6 in 82 ms to 2,369,753 bytes, against 196 ms and 2,373,103
// bytes for zlib's level 6. A call then holds the file and its compressed
// form, some 32 MiB at most. Larger files are streamed through the add-file
// commands' writer (zlib for deflate) in buffers of kStreamBufferSize, so
// that memory stays bounded whatever the file's size.
constexpr int64_t kWholeFileLimit = 16 << 20;
constexpr int kStreamBufferSize = 256 << 10;

enum PackOption {
  kLevelOption,
  kMethodOption,
  kMtimeOption,
  kNameOption,
  kPackOptionCount
};

const OptionSpec kPackOptions[] = {{"-level", OptionType::kInt},
                                   {"-method", OptionType::kText},
                                   {"-mtime", OptionType::kLong},
                                   {"-name", OptionType::kText},
                                   {nullptr, OptionType::kAny}};

// The words of -method and of the result, at their MemberMethod's index.
const char* const kMethodNames[] = {"none", "zlib", "lzma", nullptr};

// What a call wrote.
struct Packed {
  MemberMethod method;
  int64_t dataBytes;
  int64_t size;  // the file's bytes, as read
  uint8_t digest[20];
};

// The bytes of a streamed member: first `prefixLength` bytes at `prefix`
// (already read from the input), then the rest of `input`; everything
// handed out is also digested into `context`, so it never comes from the
// kernel alone.
class DigestingSource final : public MemberSource {
 public:
  DigestingSource(const char* prefix, int64_t prefixLength, InputFile* input,
                  Sha1Context* context)
      : prefix_(prefix),
        prefixLeft_(prefixLength),
        input_(input),
        context_(context) {
    packshell::sha1::SHA1Init(context_);
  }

  int Read(char* buffer, int toRead) override {
    int n;
    if (prefixLeft_ > 0) {
      n = static_cast<int>(std::min<int64_t>(toRead, prefixLeft_));
      std::memcpy(buffer, prefix_, static_cast<size_t>(n));
      prefix_ += n;
      prefixLeft_ -= n;
    } else {
      n = input_->Read(buffer, toRead);
    }
    if (n > 0) {
      packshell::sha1::SHA1Update(context_, buffer, static_cast<size_t>(n));
    }
    return n;
  }
  int KernelCopyDescriptor() const override { return -1; }

 private:
  const char* prefix_;
  int64_t prefixLeft_;
  InputFile* input_;
  Sha1Context* context_;
};

// Compresses the `size` bytes at `data` with `method` into `out`, which has
// room for `size - 1` bytes: the compressed size, or 0 when the result
// would not be smaller than the input (the member is then stored); -1 with
// the failure in `*status` when the compressor fails.
int64_t CompressWhole(Workspace* workspace, MemberMethod method, int level,
                      const char* data, size_t size, char* out,
                      Status* status) {
  if (size <= 1) return 0;
  size_t room = size - 1;
  if (method == crapvfs::kMethodDeflate) {
    libdeflate_compressor* compressor = workspace->Compressor(level);
    if (!compressor) {
      *status =
          Status::Errno(ENOMEM, "not enough memory for the deflate compressor");
      return -1;
    }
    // 0 here says that the stream does not fit `room`.
    return static_cast<int64_t>(
        libdeflate_deflate_compress(compressor, data, size, out, room));
  }
  LzmaMemberEncoder encoder;
  lzma_ret code = encoder.Start(size, static_cast<uint32_t>(level));
  const uint8_t* next = reinterpret_cast<const uint8_t*>(data);
  size_t available = size;
  size_t used = 0;
  // The encoder stops when `room` is full: the rest need not be encoded.
  while (code == LZMA_OK && used < room) {
    size_t written = 0;
    code =
        encoder.Code(&next, &available, reinterpret_cast<uint8_t*>(out) + used,
                     room - used, &written, true);
    used += written;
    if (code == LZMA_STREAM_END) return static_cast<int64_t>(used);
  }
  if (code != LZMA_OK) {
    *status = LzmaError(code);
    return -1;
  }
  return 0;
}

int ReadError(Tcl_Interp* interp, const AddFileCall& call, int errorCode) {
  return SetPosixError(interp, errorCode,
                       "error reading " + Quoted(call.fileName) + ": " +
                           Tcl_ErrnoMsg(errorCode));
}

int PackStreamed(Tcl_Interp* interp, AddFileCall* call, InputFile* input,
                 const char* prefix, int64_t prefixLength,
                 crapvfs::MemberFields fields, int level, Packed* packed);

// Reads the file whole, digests it, compresses it in one call and writes
// the member in one write. A file that turns out to hold more than its
// stated size (it grew, or is a pipe) goes on to PackStreamed with the
// bytes read so far.
int PackWhole(Tcl_Interp* interp, AddFileCall* call, InputFile* input,
              int64_t statedSize, crapvfs::MemberFields fields, int level,
              Packed* packed) {
  WorkspaceLease lease;
  Workspace& workspace = lease.get();
  bool compressed = fields.method != crapvfs::kMethodStored;
  // One byte more than stated reveals a file that holds more.
  size_t capacity = static_cast<size_t>(statedSize) + 1;
  if (!workspace.Reserve(kRecordSize + capacity,
                         compressed ? kRecordSize + capacity : 0)) {
    return SetPosixError(interp, ENOMEM,
                         "not enough memory for a file of " +
                             std::to_string(statedSize) + " bytes");
  }
  // Each buffer keeps room for the header in front of the data, so that
  // the member goes out in one write from either.
  char* data = workspace.input() + kRecordSize;
  size_t size = 0;
  while (size < capacity) {
    int n = input->Read(data + size, static_cast<int>(capacity - size));
    if (n < 0) return ReadError(interp, *call, errno);
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > static_cast<size_t>(statedSize)) {
    return PackStreamed(interp, call, input, data, static_cast<int64_t>(size),
                        fields, level, packed);
  }

  Sha1Context context;
  packshell::sha1::SHA1Init(&context);
  packshell::sha1::SHA1Update(&context, data, size);
  packshell::sha1::SHA1Final(&context, packed->digest);

  char* record = workspace.input();
  int64_t dataBytes = static_cast<int64_t>(size);
  if (compressed) {
    Status status;
    int64_t packedBytes =
        CompressWhole(&workspace, fields.method, level, data, size,
                      workspace.output() + kRecordSize, &status);
    if (packedBytes < 0) return SetError(interp, status);
    if (packedBytes > 0) {
      record = workspace.output();
      dataBytes = packedBytes;
    }
  }
  if (record == workspace.input()) fields.method = crapvfs::kMethodStored;
  fields.uncompressedSize = static_cast<int64_t>(size);
  fields.compressedSize = dataBytes;
  if (!MemberFits(call->archive.start, dataBytes) ||
      !crapvfs::EncodeMemberHeader(fields, record)) {
    return SetError(interp, codes::kArchiveTooLarge, kArchiveTooLarge);
  }
  if (StartWriting(interp, &call->archive, Positioning::kSeekable) != TCL_OK) {
    return TCL_ERROR;
  }
  if (!WriteArchive(&call->archive, record, kRecordSize + dataBytes)) {
    int errorCode = errno;
    UndoWrites(&call->archive);
    return WriteError(interp, call->archive, errorCode);
  }
  packed->method = fields.method;
  packed->dataBytes = dataBytes;
  packed->size = fields.uncompressedSize;
  return TCL_OK;
}

// Streams the member: `prefixLength` bytes at `prefix`, then the rest of
// `input`. A compressed member that came out no smaller than the file is
// taken back and the file read again, stored: the one case where a file is
// read twice, which only a large file that does not compress reaches. An
// input that is not a regular file cannot be read again, and keeps its
// compressed member.
int PackStreamed(Tcl_Interp* interp, AddFileCall* call, InputFile* input,
                 const char* prefix, int64_t prefixLength,
                 crapvfs::MemberFields fields, int level, Packed* packed) {
  if (StartWriting(interp, &call->archive, Positioning::kSeekable) != TCL_OK) {
    return TCL_ERROR;
  }
  WorkspaceLease lease;
  StreamSettings settings{level, kStreamBufferSize, call->stat.st_size};
  Sha1Context context;
  DigestingSource source(prefix, prefixLength, input, &context);
  Status status = PrepareStream(&lease.get(), fields.method, settings);
  if (!status.ok()) return SetError(interp, status);
  // From here on the archive changes: a failure takes it back.
  int64_t dataBytes;
  status = StreamMember(&lease.get(), &call->archive, call->fileName, &source,
                        settings, &fields, &dataBytes);
  if (!status.ok()) {
    UndoWrites(&call->archive);
    return SetError(interp, status);
  }
  if (fields.method != crapvfs::kMethodStored &&
      dataBytes >= fields.uncompressedSize && S_ISREG(call->stat.st_mode)) {
    UndoWrites(&call->archive);
    InputFile again;
    if (again.Open(interp, call->path, call->stat, call->inVfs,
                   &call->native) != TCL_OK) {
      return TCL_ERROR;
    }
    DigestingSource storedSource(nullptr, 0, &again, &context);
    fields.method = crapvfs::kMethodStored;
    status = PrepareStream(&lease.get(), fields.method, settings);
    if (!status.ok()) return SetError(interp, status);
    status = StreamMember(&lease.get(), &call->archive, call->fileName,
                          &storedSource, settings, &fields, &dataBytes);
    if (!status.ok()) {
      UndoWrites(&call->archive);
      return SetError(interp, status);
    }
  }
  packshell::sha1::SHA1Final(&context, packed->digest);
  packed->method = fields.method;
  packed->dataBytes = dataBytes;
  packed->size = fields.uncompressedSize;
  return TCL_OK;
}

}  // namespace

int MiniarcCrapPackObjCmd(ClientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  AddFileCall call;
  if (BeginAddFile(interp, objc, objv, Positioning::kSeekable, &call) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  OptionValue values[kPackOptionCount];
  if (ParseOptionList(interp, call.options, kPackOptions, values) != TCL_OK) {
    return TCL_ERROR;
  }
  int method = crapvfs::kMethodDeflate;
  if (values[kMethodOption].given &&
      Tcl_GetIndexFromObj(interp, values[kMethodOption].text.get(),
                          kMethodNames, "method", 0, &method) != TCL_OK) {
    return TCL_ERROR;
  }
  int level;
  crapvfs::MemberFields fields;
  if (MemberLevel(interp, static_cast<MemberMethod>(method),
                  values[kLevelOption], &level) != TCL_OK ||
      CheckMemberInput(interp, call, values[kNameOption], values[kMtimeOption],
                       static_cast<MemberMethod>(method), &fields) != TCL_OK) {
    return TCL_ERROR;
  }
  InputFile input;
  if (input.Open(interp, call.path, call.stat, call.inVfs, &call.native) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  // A pipe or a device states no size: it is read as a file of 0 bytes
  // that turns out to hold more.
  int64_t statedSize = S_ISREG(call.stat.st_mode) ? call.stat.st_size : 0;
  Packed packed;
  int code =
      statedSize <= kWholeFileLimit
          ? PackWhole(interp, &call, &input, statedSize, fields, level, &packed)
          : PackStreamed(interp, &call, &input, nullptr, 0, fields, level,
                         &packed);
  if (code != TCL_OK) return TCL_ERROR;
  std::string digest = packshell::sha1::DigestText(packed.digest, 4);
  Tcl_Obj* result[] = {
      Tcl_NewWideIntObj(packed.dataBytes),
      Tcl_NewStringObj(kMethodNames[packed.method], -1),
      Tcl_NewStringObj(digest.data(), static_cast<int>(digest.size())),
      Tcl_NewWideIntObj(packed.size)};
  Tcl_SetObjResult(interp, Tcl_NewListObj(4, result));
  return TCL_OK;
}

}  // namespace miniarc
