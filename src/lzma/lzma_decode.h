// Resumable LZMA decoder for the data of LZMA archive members.
//
// The member channel embeds one Stream per open member and feeds it its
// compressed bytes in pieces; the decoder can stop after any input byte and
// before any output byte, so its output does not depend on how input and
// output are divided into calls. Needs nothing of the runtime but its
// allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzma/dictionary.h"
#include "lzma/range_decoder.h"

namespace lzma {

// Where the decoder's two buffers come from. Resizes `block` from `oldSize`
// to `newSize` bytes, keeping its contents, and returns it; a null block
// (oldSize 0) is allocated. newSize 0 releases the block and returns null.
// Returns null to refuse, leaving the block as it was.
using AllocFunc = void* (*)(void* opaque, void* block, size_t oldSize,
                            size_t newSize);

// Results of Stream::Decode.
inline constexpr int kOk = 0;
inline constexpr int kStreamEnd = 1;
inline constexpr int kDataError = -1;
inline constexpr int kMemError = -2;

// The probability model (lzma_decode.cc): the fixed coders, followed in the
// same block by the literal coders, whose number the header sets.
struct Probabilities;

// The decoder's saved state between calls, private to Stream and the
// decoder's files. It is declared here only so that a Stream can be embedded
// by value; see lzma_decode.cc for the resume points.
struct DecoderState {
  int32_t mode = 0;          // resume point
  int32_t nextMode = 0;      // where to go once a single-bit decode is done
  int32_t lenNextMode = 0;   // where to go once a length is decoded
  int32_t treeNextMode = 0;  // where to go once a bit tree is decoded
  // Bytes decoded since the start of the stream; a match counts whole once
  // its length and distance are known, before its bytes are copied.
  uint32_t totalOut = 0;
  uint8_t prevByte = 0;   // last decoded byte; also the literal waiting to go
  uint8_t matchByte = 0;  // dictionary byte steering a matched literal
  Probability* probsBase = nullptr;  // first probability of the group in use
  Probability* prob = nullptr;  // probability of the pending single-bit decode
  int32_t treeIndex = 0;        // position within the bit tree being decoded
  uint32_t posState = 0;        // totalOut & posStateMask at the packet's start
  int32_t counter = 0;          // loop counter of the step in progress
  int32_t symbol = 0;           // literal, tree result or distance being built
  int32_t bit = 0;              // last bit decoded, or the bit count of a tree
  int32_t lc = 0;               // literal context bits
  int32_t state = 0;            // LZMA state, 0 to 11
  int32_t prevWasMatch = 0;  // 1 after a match of any kind, 0 after a literal
  int32_t len = 0;    // match length left to copy; -1 after the end marker
  uint32_t rep0 = 1;  // latest back-offset (1 = the byte written last)
  uint32_t rep1 = 1, rep2 = 1, rep3 = 1;  // the ones before it, newest first
  uint32_t posStateMask = 0;              // 2^pb - 1
  uint32_t literalPosMask = 0;            // 2^lp - 1
  RangeDecoder rc;
  Dictionary dict;
  Probabilities* probs = nullptr;
  uint32_t probsSize = 0;  // bytes held at `probs`
  // Most bytes the caller will ever take from this stream (SetOutputBound);
  // 0xFFFFFFFF when no bound was stated.
  uint32_t outputBound = 0xFFFFFFFF;
  AllocFunc alloc = nullptr;    // null: the runtime's allocator (SetAllocator)
  void* allocOpaque = nullptr;  // handed to `alloc`

  bool operator==(const DecoderState&) const = default;
};

// One LZMA stream being decoded. The caller sets the four window fields
// before each Decode, which advances them; everything else is the decoder's.
// A fresh or Reset record holds no memory; the buffers it takes as the
// stream is decoded go back to their allocator on Reset or destruction.
class Stream {
 public:
  Stream() = default;
  ~Stream() { Release(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Releases the buffers and clears the record for a new stream, as freshly
  // made: the allocator and the output bound go back to their defaults too,
  // and the windows are emptied.
  void Reset();

  // Takes the buffers from `alloc` instead of the runtime's allocator, so that
  // the caller can hold all its streams to a budget. Call before the first
  // Decode; the buffers go back to it.
  void SetAllocator(AllocFunc alloc, void* opaque);

  // States that the caller will take at most maxOutput bytes from this
  // stream. Call before the call that reads the header. The history kept
  // is then min(header size, maxOutput), at least kMinDictionary and at most
  // kMaxDictionary. History that was never written is never referred to, so
  // the bound refuses no valid stream; it only keeps a header from reserving
  // memory the stream cannot use.
  void SetOutputBound(uint32_t maxOutput);

  // Decodes from the input window into the output window, advancing next_in,
  // avail_in, next_out and avail_out. In every outcome the windows account
  // for what the call did: the bytes it put into the output window are
  // decoded bytes, to be delivered. Returns
  //   kOk (0)  stopped for want of input or output room, or right after
  //      the end marker (AtEnd says which); progress is saved (a call may
  //      make none);
  //   kStreamEnd (1)  the end marker was decoded by an earlier call;
  //      nothing is touched;
  //   kDataError (-1)  invalid data. The output window holds every byte
  //      decoded before the packet that broke the rules; the stream has
  //      failed for good: this and every later call returns -1 at once
  //      without touching the record, the windows or the buffers, until
  //      Reset starts a new stream.
  //   kMemError (-2)  the allocator refused the probability model or a
  //      larger dictionary. Nothing else was lost: the record holds the state
  //      after the last byte delivered, and a later call, once memory is
  //      available, carries on from there.
  int Decode();

  // True once a Decode has read the end marker: the stream is complete, and
  // every later Decode returns kStreamEnd.
  bool AtEnd() const { return state_.len == -1; }

  // Bytes of history the stream keeps once fully grown (see SetOutputBound);
  // 0 until the header is read.
  uint32_t DictionarySize() const { return state_.dict.size; }

  // The caller's windows.
  const uint8_t* next_in = nullptr;  // next compressed byte
  uint32_t avail_in = 0;             // compressed bytes at next_in
  uint8_t* next_out = nullptr;       // where the next decoded byte goes
  uint32_t avail_out = 0;            // room at next_out

 private:
  friend class StreamTestPeer;  // the decoder's tests look at the record

  void Release();

  DecoderState state_;
};

}  // namespace lzma
