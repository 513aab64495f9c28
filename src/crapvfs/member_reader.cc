// Member data as the channels read it: positions, refills from the archive,
// inflate and LZMA decoding, seeking, and what a read delivers when it meets
// damage or a failing archive. Works over an ArchiveSource, so that tests can
// drive it with fakes that fail, cut and flip bytes; channel.cc only
// translates its results for Tcl.
#include <algorithm>
#include <cerrno>

#include "common/alloc.h"
#include "crapvfs/core.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemFree;

namespace {

// Compressed input is read from the archive in pieces of at most this size.
constexpr int kInputSize = 16384;
// Forward seeks in compressed members decode into this much stack scratch
// per step.
constexpr int kSkipScratchSize = 16384;

// The LZMA decoders' allocator: every byte counted against the budget.
void* BudgetedAlloc(void* opaque, void* block, size_t oldSize, size_t newSize) {
  auto* budget = static_cast<DecoderBudget*>(opaque);
  if (newSize == 0) {
    MemFree(block);
    budget->Give(oldSize);
    return nullptr;
  }
  if (newSize > oldSize && !budget->Take(newSize - oldSize)) return nullptr;
  void* p = packshell::MemAttemptRealloc(block, newSize);
  if (!p) {
    if (newSize > oldSize) budget->Give(newSize - oldSize);
    return nullptr;
  }
  if (newSize < oldSize) budget->Give(oldSize - newSize);
  return p;
}

// errno after a failed source read; a source that set none failed all the
// same.
int SourceError() { return errno != 0 ? errno : EIO; }

}  // namespace

DecoderBudget& DecoderBudget::Process() {
  // Never freed: channels may still close during Tcl's finalisation at exit.
  static auto* budget = new DecoderBudget(kLzmaBudget);
  return *budget;
}

bool DecoderBudget::Take(size_t bytes) {
  size_t inUse = inUse_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - inUse) return false;
  } while (!inUse_.compare_exchange_weak(inUse, inUse + bytes,
                                         std::memory_order_relaxed));
  return true;
}

MemberReader::MemberReader(ArchiveSource& source, const MemberExtent& member,
                           DecoderBudget& budget)
    : source_(source), budget_(budget), member_(member) {}

MemberReader::~MemberReader() {
  EndDecoder();
  MemFree(input_);
}

bool MemberReader::Compressed() const {
  return member_.method == kMethodDeflate || member_.method == kMethodLzma;
}

int MemberReader::Start() { return Compressed() ? StartDecoder() : 0; }

int MemberReader::StartDecoder() {
  if (member_.method == kMethodDeflate) {
    zstream_ = z_stream{};
    // The archive holds raw deflate data, without zlib's header or trailer.
    if (inflateInit2(&zstream_, -MAX_WBITS) != Z_OK) return ENOMEM;
    inflateLive_ = true;
  } else if (member_.method == kMethodLzma) {
    lzma_.Reset();
    // History beyond the member's own bytes is never needed.
    lzma_.SetOutputBound(static_cast<uint32_t>(member_.uncompressedSize));
    lzma_.SetAllocator(BudgetedAlloc, &budget_);
  }
  return 0;
}

void MemberReader::EndDecoder() {
  if (inflateLive_) inflateEnd(&zstream_);
  inflateLive_ = false;
  if (member_.method == kMethodLzma) {
    lzma_.Reset();  // holds nothing now: a second EndDecoder is harmless
  }
}

// Back to the member's first byte with a fresh decoder.
int MemberReader::Restart() {
  EndDecoder();
  position_ = 0;
  compressedRead_ = 0;
  failure_ = 0;
  failureHolds_ = false;
  spoiled_ = false;
  int code = StartDecoder();
  if (code != 0) spoiled_ = true;
  return code;
}

// Loads the next piece of compressed data into the input buffer. Returns its
// size, or -1 with *code when the archive read fails or the archive file
// ends inside the member. Never called once the member's data is all read.
int MemberReader::Refill(int* code) {
  // Allocated at the first read: open channels that are never read (a
  // program may hold thousands) cost no input buffer.
  if (!input_) input_ = static_cast<unsigned char*>(MemAlloc(kInputSize));
  int want = std::min(member_.compressedSize - compressedRead_, kInputSize);
  errno = 0;
  int got = source_.ReadAt(member_.dataOffset + compressedRead_,
                           reinterpret_cast<char*>(input_), want);
  if (got < 0) {
    *code = SourceError();
    return -1;
  }
  if (got == 0) {
    *code = EIO;
    return -1;
  }
  compressedRead_ += got;
  return got;
}

// The three fetchers: up to `count` bytes at position_ into `buffer`;
// return the count fetched. When they stop short, or see that the next
// byte cannot be had, *code says why and *sticky whether the cause lies in
// the member's data (it will not go away) rather than in the source or in
// memory.

int MemberReader::ReadStored(char* buffer, int count, int* code, bool* sticky) {
  // Stored data never reaches past the member's compressed size, whatever
  // its uncompressed size claims.
  int available = std::max(member_.compressedSize - position_, 0);
  if (available == 0) {
    *code = EIO;
    *sticky = true;
    return 0;
  }
  int want = std::min(count, available);
  errno = 0;
  int got = source_.ReadAt(member_.dataOffset + position_, buffer, want);
  if (got < 0) {
    *code = SourceError();
    return 0;
  }
  // An archive file that ends inside the member's data is damage, not the
  // member's end.
  if (got < want) *code = EIO;
  return got;
}

int MemberReader::Inflate(char* buffer, int count, int* code, bool* sticky) {
  z_stream& z = zstream_;
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  z.avail_out = static_cast<uInt>(count);
  while (z.avail_out > 0) {
    if (z.avail_in == 0 && compressedRead_ < member_.compressedSize) {
      int got = Refill(code);
      if (got < 0) break;
      z.next_in = input_;
      z.avail_in = static_cast<uInt>(got);
    }
    int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_OK) continue;
    if (result == Z_MEM_ERROR) {
      // zlib keeps failing once it has; a fresh decoder may get memory.
      *code = ENOMEM;
      spoiled_ = true;
    } else if (result == Z_STREAM_END && z.avail_out == 0) {
      break;
    } else if (result == Z_BUF_ERROR && z.avail_in == 0 &&
               compressedRead_ < member_.compressedSize) {
      continue;  // no progress without input: refill
    } else {
      // Corrupt data, the stream ending before the member does, or the
      // member's compressed bytes running out (Z_BUF_ERROR).
      *code = EIO;
      *sticky = true;
    }
    break;
  }
  return count - static_cast<int>(z.avail_out);
}

int MemberReader::DecodeLzma(char* buffer, int count, int* code, bool* sticky) {
  lzma::Stream& lz = lzma_;
  lz.next_out = reinterpret_cast<uint8_t*>(buffer);
  lz.avail_out = static_cast<uint32_t>(count);
  while (lz.avail_out > 0) {
    if (lz.avail_in == 0 && compressedRead_ < member_.compressedSize) {
      int got = Refill(code);
      if (got < 0) break;
      lz.next_in = input_;
      lz.avail_in = static_cast<uint32_t>(got);
    }
    uint32_t inBefore = lz.avail_in;
    uint32_t outBefore = lz.avail_out;
    int result = lz.Decode();
    if (result == lzma::kMemError) {
      // The decoder kept its state: the next read carries on from here.
      *code = ENOMEM;
      break;
    }
    if (result == lzma::kDataError || result == lzma::kStreamEnd ||
        lz.AtEnd()) {
      // Damaged data, or the end marker before the member's end.
      if (lz.avail_out > 0 || result == lzma::kDataError) {
        *code = EIO;
        *sticky = true;
      }
      break;
    }
    if (lz.avail_in == inBefore && lz.avail_out == outBefore) {
      // Without more input the decoder can only finish a pending match.
      *code = EIO;
      *sticky = true;
      break;
    }
  }
  return count - static_cast<int>(lz.avail_out);
}

// Fetches up to `count` bytes at position_ and moves past them; records in
// failure_ why it stopped short, for the read at the new position.
int MemberReader::Fill(char* buffer, int count) {
  int code = 0;
  bool sticky = false;
  int got;
  switch (member_.method) {
    case kMethodDeflate:
      got = Inflate(buffer, count, &code, &sticky);
      break;
    case kMethodLzma:
      got = DecodeLzma(buffer, count, &code, &sticky);
      break;
    default:
      got = ReadStored(buffer, count, &code, &sticky);
      break;
  }
  position_ += got;
  if (got == 0 && code == 0) {
    code = EIO;  // no byte and no reason: a decoder that cannot go on
    sticky = true;
  }
  if (code != 0) {
    failure_ = code;
    failureHolds_ = sticky;
  }
  return got;
}

// Reports the failure at position_: one that lies in the data stays for the
// next read; any other is reported once.
int MemberReader::ReportFailure(int* errorCode) {
  *errorCode = failure_;
  if (!failureHolds_) failure_ = 0;
  return -1;
}

// Decodes and discards until position_ reaches `target` or a failure stops
// it.
bool MemberReader::Advance(int target) {
  char scratch[kSkipScratchSize];
  while (position_ < target && failure_ == 0) {
    Fill(scratch, std::min(target - position_, kSkipScratchSize));
  }
  return position_ == target;
}

// After a failure that left the decoder away from position_, decodes again
// from the start up to it.
bool MemberReader::Resync(int* errorCode) {
  int target = position_;
  int code = Restart();
  if (code == 0 && !Advance(target)) code = failure_ != 0 ? failure_ : EIO;
  if (code == 0) return true;
  // Stay where the script believes the channel is; the next read tries again.
  position_ = target;
  failure_ = 0;
  failureHolds_ = false;
  spoiled_ = true;
  *errorCode = code;
  return false;
}

int MemberReader::Read(char* buffer, int count, int* errorCode) {
  *errorCode = 0;
  if (pastEnd_ > 0) return 0;
  count = std::min(count, size() - position_);
  if (count <= 0) return 0;
  if (failure_ != 0) return ReportFailure(errorCode);
  if (spoiled_ && !Resync(errorCode)) return -1;
  if (failure_ != 0) return ReportFailure(errorCode);
  int got = Fill(buffer, count);
  return got > 0 ? got : ReportFailure(errorCode);
}

int64_t MemberReader::Seek(int64_t target, int* errorCode) {
  *errorCode = 0;
  if (target < 0) {
    *errorCode = EINVAL;
    return -1;
  }
  if (target > size()) {
    // Nothing lies there to decode, and a read from there is the end of the
    // member whatever the data before it holds.
    pastEnd_ = target;
    return target;
  }
  pastEnd_ = 0;
  int to = static_cast<int>(target);
  // Where the channel stands (Tcl's tell): nothing to do, and a failure
  // waiting there still comes at the next read.
  if (to == position_ && !spoiled_) return position_;
  if (!Compressed()) {
    position_ = to;
    failure_ = 0;
    return position_;
  }
  if (failure_ != 0 && failureHolds_ && to > position_) {
    // The data is bad right here: there is no way past it.
    *errorCode = failure_;
    return -1;
  }
  if (to < position_ || spoiled_ || failureHolds_) {
    int code = Restart();
    if (code != 0) {
      *errorCode = code;
      return -1;
    }
  }
  failure_ = 0;
  if (!Advance(to)) return ReportFailure(errorCode);
  return position_;
}

}  // namespace crapvfs
