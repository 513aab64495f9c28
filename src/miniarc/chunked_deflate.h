// One raw deflate stream made on several threads, for miniarc::gzip. The
// input is cut into chunks of a fixed size; each chunk is compressed by its
// own deflate stream, primed with the 32 KiB of input before it as a
// dictionary, and ended with a sync flush (the last chunk with the stream's
// end); the pieces, joined in order, are one deflate stream that any inflater
// reads. Workers compress, the calling thread reads the input and writes the
// output.
//
// Threads: a deflater belongs to the one call (and so the one Tcl thread)
// that made it. Its workers are its own, started by Run and joined before
// Run returns, and they touch nothing but the deflater's slots and streams
// (under mutex_) and zlib: no Tcl call, no Tcl memory. Calls in several Tcl
// threads so each run their own deflater at once; the only state shared
// across deflaters is DefaultWorkers' answer, fixed at its first call.
//
// The output depends only on the input bytes, the level and the chunk size:
// never on the number of workers, on how the reads divide the input, or on
// the order in which workers finish. The same file always compresses to the
// same bytes.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/status.h"

namespace miniarc {

// Input bytes per chunk. Each chunk costs a few bytes over one stream (the
// sync flush's empty stored block, and matches that cannot reach back beyond
// the dictionary): on 64 MiB of Tcl text, 128 KiB chunks came to 0.017% more
// than one stream (64 KiB chunks 0.033%), and 256 KiB chunks were no faster
// on two cores (800 ms either way) while holding twice the memory.
inline constexpr size_t kDeflateChunkSize = 128 << 10;

class ChunkedDeflater {
 public:
  // Reads up to `toRead` bytes into `buffer` and sets `*count`, 0 at the
  // end of the input; may give fewer bytes than asked. A failure comes back
  // as the status the caller wants reported: the deflater knows no file
  // names, the caller's functions do.
  using ReadFunction =
      std::function<packshell::Status(char* buffer, int toRead, int* count)>;
  // Writes all `length` bytes of `data`; a failure as the status to report.
  using WriteFunction =
      std::function<packshell::Status(const char* data, size_t length)>;

  // Each worker holds a deflate stream of some 256 KiB and two chunks in
  // flight, and the calling thread, which reads and writes for all of them,
  // must keep up: a few are enough.
  static constexpr int kMaxWorkers = 4;

  // min(hardware threads, kMaxWorkers), at least 1. Asked of the system at
  // the first call from any thread (C++ makes the static once), then fixed.
  static int DefaultWorkers();

  // A deflater at `level` (0 to 9) with `workers` threads (0 to
  // kMaxWorkers; 0 compresses on the calling thread).
  ChunkedDeflater(int level, int workers);
  ChunkedDeflater(const ChunkedDeflater&) = delete;
  ChunkedDeflater& operator=(const ChunkedDeflater&) = delete;
  // Stops and joins the workers.
  ~ChunkedDeflater();

  // Makes the calling thread's deflate stream: Z_OK, or Z_MEM_ERROR. Call
  // once, before Run.
  int Init();

  // Compresses everything `read` gives until it gives 0 bytes, passing the
  // raw deflate stream to `write` in order. Workers start only when the
  // input is longer than one chunk, so that a small file costs no thread.
  // Returns the first failure, after which nothing more is read or written:
  // a function's status as it gave it, POSIX ENOMEM when a chunk's buffers
  // cannot be had, or {MINIARC ZLIB reason} whose detail and message are
  // zlib's reason (a static string).
  packshell::Status Run(const ReadFunction& read, const WriteFunction& write);

  // After a run that succeeded: the CRC-32 and the length of the input.
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }
  uint64_t length() const { return length_; }

 private:
  // One chunk on its way: filled and submitted by the calling thread,
  // compressed by a worker, written by the calling thread.
  struct Slot {
    std::unique_ptr<unsigned char[]> input;   // the dictionary, then the data
    std::unique_ptr<unsigned char[]> output;  // outputCapacity_ bytes
    size_t dictionaryLength = 0;
    size_t dataLength = 0;
    bool final = false;  // the last chunk: ends the stream
    // Set by the compressor.
    size_t outputLength = 0;
    uLong crc = 0;                 // of the data alone
    const char* reason = nullptr;  // null when the chunk compressed
    bool done = false;             // guarded by mutex_ while submitted
  };

  static constexpr int kMaxSlots = 2 * kMaxWorkers + 1;

  // Reads the next chunk into `slot` behind the end of `previous` (null for
  // the first chunk) as its dictionary. A read's failure, or ENOMEM.
  packshell::Status Fill(Slot* slot, const Slot* previous,
                         const ReadFunction& read);
  // Compresses the chunk of `slot` with `stream`; sets the slot's results.
  void Compress(Slot* slot, z_stream* stream) const;
  void StartWorkers();
  void Submit(Slot* slot);
  void WaitFor(Slot* slot);
  void Work(z_stream* stream);
  void StopWorkers();

  const int level_;
  const int workers_;
  size_t outputCapacity_ = 0;
  int slotCount_;

  Slot slots_[kMaxSlots];
  // streams_[0] is the calling thread's; streams_[i + 1] worker i's.
  z_stream streams_[kMaxWorkers + 1] = {};
  bool streamReady_[kMaxWorkers + 1] = {};
  std::thread threads_[kMaxWorkers];
  int threadCount_ = 0;

  std::mutex mutex_;
  std::condition_variable work_;  // a chunk was submitted, or stopping_
  std::condition_variable done_;  // a chunk was compressed
  // Chunks are numbered from 0 in input order; slot n % slotCount_ holds
  // chunk n. Guarded by mutex_.
  uint64_t submitted_ = 0;  // chunks handed to the workers
  uint64_t taken_ = 0;      // chunks a worker has begun
  bool stopping_ = false;

  uLong crc_ = 0;
  uint64_t length_ = 0;
};

}  // namespace miniarc
