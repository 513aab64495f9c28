// The chunked deflater of chunked_deflate.h: a ring of chunk slots, a small
// pool of worker threads that take submitted chunks in order, and the
// calling thread that fills the slots and writes their output in order.
#include "miniarc/chunked_deflate.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>

namespace miniarc {
namespace {

// deflate's history: a chunk's matches reach back this far into the input
// before it.
constexpr size_t kWindowSize = 32 << 10;
// A chunk's dictionary is the end of the chunk before it.
static_assert(kDeflateChunkSize >= kWindowSize);
constexpr int kRawWindowBits = -15;
// What gzip has always used (zlib's default).
constexpr int kMemoryLevel = 8;

int InitRawDeflate(z_stream* stream, int level) {
  *stream = z_stream{};
  return deflateInit2(stream, level, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                      Z_DEFAULT_STRATEGY);
}

}  // namespace

int ChunkedDeflater::DefaultWorkers() {
  // Asked once: the C library reads a file of the system for it. The
  // static's initialisation is thread-safe, and it never changes after.
  static const int workers = std::clamp(
      static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWorkers);
  return workers;
}

ChunkedDeflater::ChunkedDeflater(int level, int workers)
    : level_(level),
      workers_(std::clamp(workers, 0, kMaxWorkers)),
      // Two chunks per worker keep each busy while the calling thread writes
      // one and reads the next; one more is being filled.
      slotCount_(2 * std::max(workers_, 1) + 1) {}

ChunkedDeflater::~ChunkedDeflater() {
  StopWorkers();
  for (int i = 0; i <= kMaxWorkers; ++i) {
    if (streamReady_[i]) deflateEnd(&streams_[i]);
  }
}

int ChunkedDeflater::Init() {
  int code = InitRawDeflate(&streams_[0], level_);
  if (code != Z_OK) return code;
  streamReady_[0] = true;
  // deflate's bound holds for a stream that is finished; a sync flush in
  // its place adds an empty stored block, 5 bytes and a partial one.
  outputCapacity_ = deflateBound(&streams_[0], kDeflateChunkSize) + 16;
  return Z_OK;
}

packshell::Status ChunkedDeflater::Fill(Slot* slot, const Slot* previous,
                                        const ReadFunction& read) {
  if (!slot->input) {
    slot->input.reset(
        new (std::nothrow) unsigned char[kWindowSize + kDeflateChunkSize]);
    slot->output.reset(new (std::nothrow) unsigned char[outputCapacity_]);
    if (!slot->input || !slot->output) {
      slot->input.reset();
      return packshell::Status::Errno(ENOMEM, "not enough memory");
    }
  }
  // The previous slot still holds its chunk: it is refilled only after this
  // one. A worker may be reading it; so are we, nothing writes it.
  slot->dictionaryLength = 0;
  if (previous) {
    slot->dictionaryLength = std::min(kWindowSize, previous->dataLength);
    std::memcpy(slot->input.get(),
                previous->input.get() + previous->dictionaryLength +
                    previous->dataLength - slot->dictionaryLength,
                slot->dictionaryLength);
  }
  // A chunk is always full but for the last, however the reads divide the
  // input: that keeps the output a function of the input bytes alone.
  unsigned char* data = slot->input.get() + slot->dictionaryLength;
  size_t have = 0;
  while (have < kDeflateChunkSize) {
    int n = 0;
    packshell::Status status =
        read(reinterpret_cast<char*>(data + have),
             static_cast<int>(kDeflateChunkSize - have), &n);
    if (!status.ok()) return status;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  slot->dataLength = have;
  slot->final = have < kDeflateChunkSize;
  return packshell::Status();
}

// Runs on any thread; touches only the slot and the stream.
void ChunkedDeflater::Compress(Slot* slot, z_stream* stream) const {
  // A reset stream compresses exactly as a new one: which stream takes a
  // chunk does not change its bytes.
  deflateReset(stream);
  unsigned char* data = slot->input.get() + slot->dictionaryLength;
  if (slot->dictionaryLength > 0) {
    deflateSetDictionary(stream, slot->input.get(),
                         static_cast<uInt>(slot->dictionaryLength));
  }
  stream->next_in = data;
  stream->avail_in = static_cast<uInt>(slot->dataLength);
  stream->next_out = slot->output.get();
  stream->avail_out = static_cast<uInt>(outputCapacity_);
  int code = deflate(stream, slot->final ? Z_FINISH : Z_SYNC_FLUSH);
  bool complete = slot->final ? code == Z_STREAM_END
                              : code == Z_OK && stream->avail_out > 0;
  slot->outputLength = outputCapacity_ - stream->avail_out;
  slot->reason = nullptr;
  if (!complete) {
    slot->reason = stream->msg ? stream->msg
                   : code == Z_OK || code == Z_BUF_ERROR
                       ? "compressed chunk larger than its bound"
                       : "unexpected zlib error";
  }
  slot->crc = crc32(0, data, static_cast<uInt>(slot->dataLength));
}

void ChunkedDeflater::StartWorkers() {
  // The workers start with every signal blocked, so that signals still go
  // to the calling thread alone, where a script's handlers (TclX's
  // `signal`) have always run.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (int i = 0; i < workers_; ++i) {
    z_stream* stream = &streams_[i + 1];
    if (InitRawDeflate(stream, level_) != Z_OK) break;
    streamReady_[i + 1] = true;
    try {
      threads_[i] = std::thread(&ChunkedDeflater::Work, this, stream);
    } catch (const std::system_error&) {
      break;
    }
    ++threadCount_;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // With no worker at all the calling thread compresses on its own.
}

void ChunkedDeflater::Submit(Slot* slot) {
  if (threadCount_ == 0) {
    Compress(slot, &streams_[0]);
    slot->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    slot->done = false;
    ++submitted_;
  }
  work_.notify_one();
}

void ChunkedDeflater::WaitFor(Slot* slot) {
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [slot] { return slot->done; });
}

void ChunkedDeflater::Work(z_stream* stream) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    work_.wait(hold, [this] { return stopping_ || taken_ < submitted_; });
    if (stopping_) return;
    Slot* slot = &slots_[taken_++ % slotCount_];
    hold.unlock();
    Compress(slot, stream);
    hold.lock();
    slot->done = true;
    // Only the calling thread waits for chunks, and for the oldest only:
    // waking it for a later one costs a look at a flag.
    done_.notify_one();
  }
}

void ChunkedDeflater::StopWorkers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (int i = 0; i < threadCount_; ++i) threads_[i].join();
  threadCount_ = 0;
}

packshell::Status ChunkedDeflater::Run(const ReadFunction& read,
                                       const WriteFunction& write) {
  uint64_t next = 0;    // the chunk to read
  uint64_t oldest = 0;  // the chunk to write
  bool ended = false;   // the last chunk has been read
  packshell::Status status;
  for (;;) {
    // Without workers each chunk is written before the next is read.
    int inFlight = threadCount_ > 0 ? slotCount_ : 1;
    if (!ended && next - oldest < static_cast<uint64_t>(inFlight)) {
      Slot* slot = &slots_[next % slotCount_];
      const Slot* previous =
          next > 0 ? &slots_[(next - 1) % slotCount_] : nullptr;
      status = Fill(slot, previous, read);
      if (!status.ok()) break;
      ended = slot->final;
      if (!ended && next == 0) StartWorkers();
      Submit(slot);
      ++next;
      continue;
    }
    if (oldest == next) break;
    Slot* slot = &slots_[oldest % slotCount_];
    WaitFor(slot);
    if (slot->reason) {
      status = packshell::Status::Error(
          packshell::ErrorCode{"MINIARC", "ZLIB", slot->reason}, slot->reason);
      break;
    }
    status = write(reinterpret_cast<const char*>(slot->output.get()),
                   slot->outputLength);
    if (!status.ok()) break;
    crc_ =
        crc32_combine(crc_, slot->crc, static_cast<z_off_t>(slot->dataLength));
    length_ += slot->dataLength;
    ++oldest;
  }
  StopWorkers();
  return status;
}

}  // namespace miniarc
