// Member channels: read-only, seekable Tcl channels over one member of an
// archive, decompressing stored, deflated and LZMA data on demand straight
// into Tcl's buffer. Each channel holds a reference on its mount's archive
// handle and copies of the member's sizes and offset, so it never looks at
// the archive tree again once it is open and outlives an unmount.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "alloc.h"
#include "crapvfs_int.h"
#include "lzma_decode.h"

using packshell::MemAlloc;
using packshell::MemFree;

namespace {

// Compressed input is read from the archive in pieces of at most this size.
constexpr int kInputBufferSize = 16384;
// Forward seeks in compressed members decode into this much stack scratch
// per step.
constexpr int kSkipScratchSize = 4096;

// Error codes of failed member reads, beyond those zlib returns itself.
constexpr int kErrDataEndedEarly = 1;  // the data ended before the member did
constexpr int kErrInputRanOut = Z_BUF_ERROR;  // compressed bytes ran out
constexpr int kErrLzmaRejected = EBADF;       // the decoder refused the data

struct CrapvfsChannel {
  int compressedSize;       // data bytes the member occupies in the archive
  int remaining;            // uncompressed bytes from position to the end
  int compressedRemaining;  // compressed bytes not yet read from the archive
  int position;             // offset in the uncompressed member
  int dataOffset;           // absolute offset of the member's first data byte
  int method;               // MemberMethod
  ArchiveHandle* archive;   // holds a reference
  unsigned char* inputBuffer;  // kInputBufferSize bytes; compressed only
  z_stream zstream;            // deflate only
  LzmaStream lzma;             // LZMA only
  int archiveChecked;  // the archive was seen unchanged since its mount,
                       // at this channel's first read
  int decoderSpoiled;  // a failed read left the decoder out of step with
                       // `position`: rebuild it before the next read
  char name[48];       // as registered with Tcl, unique among open channels
};

int DriverInput(ClientData instanceData, char* buf, int toRead,
                int* errorCodePtr);

// Names of the member channels now open. Never freed: channels may still be
// closed during Tcl's finalisation at exit.
std::unordered_set<std::string>& OpenChannelNames() {
  static auto* names = new std::unordered_set<std::string>;
  return *names;
}
unsigned openCounter = 1;

int MemberSize(const CrapvfsChannel* c) { return c->position + c->remaining; }

// Reads up to `count` archive bytes at absolute `offset`. Returns the count
// read (short only at the end of the archive file) or -1.
int ReadArchive(CrapvfsChannel* c, int64_t offset, char* dst, int count) {
  return c->archive->ReadAt(offset, dst, count);
}

// Loads the next piece of compressed data into the input buffer; returns its
// size (0 when the member's data, or the archive file, has ended) or -1.
int RefillInput(CrapvfsChannel* c) {
  int want = std::min(c->compressedRemaining, kInputBufferSize);
  int64_t offset = int64_t{c->dataOffset} + c->compressedSize -
                   c->compressedRemaining;
  int got = ReadArchive(c, offset, reinterpret_cast<char*>(c->inputBuffer),
                        want);
  if (got < 0) return -1;
  c->compressedRemaining -= got;
  return got;
}

bool StartDecoder(CrapvfsChannel* c) {
  switch (c->method) {
    case kMethodDeflate:
      c->zstream = z_stream{};
      // The archive holds raw deflate data, without zlib's header or trailer.
      return inflateInit2(&c->zstream, -MAX_WBITS) == Z_OK;
    case kMethodLzma:
      lzmaInit(&c->lzma);
      // History beyond the member's own bytes is never needed.
      lzmaSetOutputBound(&c->lzma, static_cast<uint32_t>(MemberSize(c)));
      return true;
    default:
      return true;
  }
}

void EndDecoder(CrapvfsChannel* c) {
  if (c->method == kMethodDeflate) inflateEnd(&c->zstream);
  if (c->method == kMethodLzma) lzmaEnd(&c->lzma);
}

// Back to the member's first byte with a fresh decoder.
bool RestartMember(CrapvfsChannel* c) {
  EndDecoder(c);
  c->remaining += c->position;
  c->position = 0;
  c->compressedRemaining = c->compressedSize;
  c->decoderSpoiled = 0;
  return StartDecoder(c);
}

// Decodes and discards until `position` reaches `target`.
bool SkipForward(CrapvfsChannel* c, int target) {
  char scratch[kSkipScratchSize];
  while (c->position < target) {
    int errorCode;
    int step = std::min(target - c->position, kSkipScratchSize);
    if (DriverInput(c, scratch, step, &errorCode) <= 0) return false;
  }
  return true;
}

// After a failed read the decoder may have consumed input for bytes that were
// never delivered; decode again from the start up to `position`.
bool ResyncDecoder(CrapvfsChannel* c) {
  int target = c->position;
  if (RestartMember(c) && SkipForward(c, target)) return true;
  // Stay where the script believes the channel is; the next read tries again.
  c->remaining = MemberSize(c) - target;
  c->position = target;
  c->decoderSpoiled = 1;
  return false;
}

int InflateInto(CrapvfsChannel* c, char* buf, int count) {
  z_stream& z = c->zstream;
  z.next_out = reinterpret_cast<Bytef*>(buf);
  z.avail_out = static_cast<uInt>(count);
  int result;
  do {
    if (z.avail_in == 0) {
      int got = RefillInput(c);
      if (got < 0) return EIO;
      z.next_in = c->inputBuffer;
      z.avail_in = static_cast<uInt>(got);
    }
    result = inflate(&z, Z_NO_FLUSH);
  } while (result == Z_OK && z.avail_out != 0);
  if (z.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END)) return 0;
  return result == Z_STREAM_END ? kErrDataEndedEarly : result;
}

int LzmaDecodeInto(CrapvfsChannel* c, char* buf, int count) {
  LzmaStream& lz = c->lzma;
  lz.next_out = reinterpret_cast<uint8_t*>(buf);
  lz.avail_out = static_cast<uint32_t>(count);
  for (;;) {
    bool inputEnded = false;
    if (lz.avail_in == 0) {
      int got = RefillInput(c);
      if (got < 0) return EIO;
      lz.next_in = c->inputBuffer;
      lz.avail_in = static_cast<uint32_t>(got);
      inputEnded = got == 0;
    }
    uint32_t roomBefore = lz.avail_out;
    int result = lzmaDecode(&lz);
    if (result < 0) return kErrLzmaRejected;
    if (result == 1) return lz.avail_out == 0 ? 0 : kErrDataEndedEarly;
    if (lz.avail_out == 0) return 0;
    // Without more input the decoder can only finish a pending match.
    if (inputEnded && lz.avail_out == roomBefore) return kErrInputRanOut;
  }
}

int DriverInput(ClientData instanceData, char* buf, int toRead,
                int* errorCodePtr) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  // One fstat per channel, at its first read rather than at its open, which
  // costs no system call of its own: a member opened never reads anything.
  if (!c->archiveChecked) {
    if (!c->archive->StillIntact()) {
      *errorCodePtr = EIO;
      return -1;
    }
    c->archiveChecked = 1;
  }
  if (c->decoderSpoiled && !ResyncDecoder(c)) {
    *errorCodePtr = EIO;
    return -1;
  }
  int count = static_cast<int>(std::min(static_cast<unsigned>(toRead),
                                        static_cast<unsigned>(c->remaining)));
  if (count == 0) return 0;

  if (c->method != kMethodDeflate && c->method != kMethodLzma) {
    // Stored data never reaches past the member's compressed size, whatever
    // its uncompressed size claims.
    int available = std::max(c->compressedSize - c->position, 0);
    if (available == 0) {
      *errorCodePtr = kErrDataEndedEarly;
      return -1;
    }
    int got = ReadArchive(c, int64_t{c->dataOffset} + c->position, buf,
                          std::min(count, available));
    if (got <= 0) {
      // An archive file that ends inside the member's data is damage, not
      // the member's end.
      *errorCodePtr = got < 0 ? EIO : kErrDataEndedEarly;
      return -1;
    }
    c->position += got;
    c->remaining -= got;
    *errorCodePtr = 0;
    return got;
  }

  int compressedRemainingBefore = c->compressedRemaining;
  int errorCode = c->method == kMethodDeflate ? InflateInto(c, buf, count)
                                              : LzmaDecodeInto(c, buf, count);
  if (errorCode != 0) {
    c->compressedRemaining = compressedRemainingBefore;
    c->decoderSpoiled = 1;
    *errorCodePtr = errorCode;
    return -1;
  }
  c->position += count;
  c->remaining -= count;
  *errorCodePtr = 0;
  return count;
}

int DriverOutput(ClientData, const char*, int, int* errorCodePtr) {
  *errorCodePtr = EINVAL;
  return -1;
}

int DriverSeek(ClientData instanceData, long offset, int mode,
               int* errorCodePtr) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  int64_t target = offset;
  if (mode == SEEK_CUR) target += c->position;
  if (mode == SEEK_END) target += MemberSize(c);
  if (target < 0 || target > MemberSize(c)) {
    *errorCodePtr = EINVAL;
    return -1;
  }
  int targetPosition = static_cast<int>(target);
  if (c->method == kMethodDeflate || c->method == kMethodLzma) {
    if (targetPosition < c->position || c->decoderSpoiled) {
      if (!RestartMember(c)) {
        c->decoderSpoiled = 1;
        *errorCodePtr = EINVAL;
        return -1;
      }
    }
    if (!SkipForward(c, targetPosition)) {
      *errorCodePtr = EINVAL;
      return -1;
    }
  } else {
    c->remaining = MemberSize(c) - targetPosition;
    c->position = targetPosition;
  }
  *errorCodePtr = 0;
  return c->position;
}

void DriverWatch(ClientData, int) {}

int DriverGetHandle(ClientData, int, ClientData*) { return TCL_ERROR; }

int DriverClose(ClientData instanceData, Tcl_Interp*) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  MemFree(c->inputBuffer);
  EndDecoder(c);
  c->archive->Release();
  OpenChannelNames().erase(c->name);
  MemFree(c);
  return 0;
}

const Tcl_ChannelType vfsChannelType = {
    "crapvfs",              // typeName
    TCL_CHANNEL_VERSION_2,  // version
    DriverClose,            // closeProc
    DriverInput,            // inputProc
    DriverOutput,           // outputProc
    DriverSeek,             // seekProc
    nullptr,  // setOptionProc: only Tcl's generic options
    nullptr,  // getOptionProc: only Tcl's generic options
    DriverWatch,            // watchProc
    DriverGetHandle,        // getHandleProc
    nullptr,  // close2Proc: closeProc serves
    nullptr,  // blockModeProc: -blocking changes only Tcl's own flag
    nullptr,  // flushProc
    nullptr,  // handlerProc
    nullptr,  // wideSeekProc: seekProc takes a long, 64 bits here
    nullptr,  // threadActionProc
    nullptr,  // truncateProc
};

// "crapvfs%x%x" of the node's address and the open counter. Two pairs of
// numbers can print alike, so the counter moves on until the name is free.
void NameChannel(CrapvfsChannel* c, const CrapvfsFile* node) {
  auto& names = OpenChannelNames();
  do {
    std::snprintf(c->name, sizeof c->name, "crapvfs%lx%x",
                  static_cast<unsigned long>(
                      reinterpret_cast<uintptr_t>(node) >> 12),
                  openCounter++);
  } while (names.count(c->name));
  names.insert(c->name);
}

}  // namespace

Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode,
                            int) {
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
  int failure = 0;
  if (!node) {
    // Below a mount point nothing can be created.
    failure = mode & (O_CREAT | O_WRONLY | O_RDWR) ? EROFS : ENOENT;
  }
  if (failure) {
    if (interp) {
      Tcl_SetErrno(failure);
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s",
                                             Tcl_GetString(pathPtr),
                                             Tcl_PosixError(interp)));
    }
    return nullptr;
  }

  auto* c = static_cast<CrapvfsChannel*>(MemAlloc(sizeof(CrapvfsChannel)));
  *c = CrapvfsChannel{};
  c->compressedSize = node->compressedSize;
  c->compressedRemaining = node->compressedSize;
  c->remaining = node->uncompressedSize;
  c->position = 0;
  c->dataOffset = node->offset;
  c->method = node->isDirectory ? kMethodStored : node->method;
  c->archive = node->archive->handle;
  c->archive->Retain();
  if (c->method == kMethodDeflate || c->method == kMethodLzma) {
    c->inputBuffer =
        static_cast<unsigned char*>(MemAlloc(kInputBufferSize));
  }
  if (!StartDecoder(c)) {
    if (interp) {
      Tcl_SetObjResult(interp,
                       Tcl_NewStringObj("cannot start the member's decoder", -1));
    }
    c->archive->Release();
    MemFree(c->inputBuffer);
    MemFree(c);
    return nullptr;
  }
  NameChannel(c, node);
  return Tcl_CreateChannel(&vfsChannelType, c->name, c, TCL_READABLE);
}
