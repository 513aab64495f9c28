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

namespace lzma {

// Where the decoder's two buffers come from. Resizes `block` from `oldSize`
// to `newSize` bytes, keeping its contents, and returns it; a null block
// (oldSize 0) is allocated. newSize 0 releases the block and returns null.
// Returns null to refuse, leaving the block as it was.
using AllocFunc = void* (*)(void* opaque, void* block, size_t oldSize,
                            size_t newSize);

// Decoder record. The caller owns it and sets the four window fields; the
// other fields are the decoder's saved state between calls and are read and
// written only by the functions below.
struct Stream {
  int32_t mode;            // resume point (see lzma_decode.cc)
  int32_t next_mode;       // where to go once a single-bit decode is done
  int32_t len_next_mode;   // where to go once a length is decoded
  int32_t tree_next_mode;  // where to go once a bit tree is decoded
  uint32_t probs_size;     // bytes held in `probs`
  // Bytes of history the dictionary keeps once it is fully grown: the
  // header's dictionary size, narrowed to the output bound and kept between
  // the minimum and the ceiling below. 0 until the header is read.
  uint32_t dict_size;
  const uint8_t* next_in;  // next compressed byte
  uint32_t avail_in;       // compressed bytes at next_in
  uint8_t* next_out;       // where the next decoded byte goes
  uint32_t avail_out;      // room at next_out
  // Bytes decoded since the start of the stream; a match counts whole once
  // its length and distance are known, before its bytes are copied.
  uint32_t total_out;
  uint8_t
      prev_byte;  // last decoded byte; also the literal waiting to be written
  uint8_t match_byte;      // dictionary byte steering a matched literal
  uint16_t* probs_base;    // first probability of the group in use
  uint16_t* prob;          // probability of the pending single-bit decode
  int32_t tree_index;      // position within the bit tree being decoded
  uint32_t pos_state;      // total_out & pos_state_mask at the packet's start
  int32_t counter;         // loop counter of the step in progress
  int32_t symbol;          // literal, tree result or distance being built
  int32_t bit;             // last bit decoded, or the bit count of a tree
  int32_t lc;              // literal context bits
  int32_t state;           // LZMA state, 0 to 11
  int32_t prev_was_match;  // 1 after a match of any kind, 0 after a literal
  int32_t len;             // match length left to copy; -1 after the end marker
  uint32_t rep0;           // latest back-offset (1 = the byte written last)
  uint32_t rep1, rep2, rep3;  // the back-offsets before it, newest first
  uint32_t pos_state_mask;    // 2^pb - 1
  uint32_t literal_pos_mask;  // 2^lp - 1
  uint32_t dict_pos;          // where the next byte goes in `dictionary`
  uint32_t range;             // range decoder
  uint32_t code;
  // Circular history of dict_size bytes, in a buffer of dict_alloc bytes.
  // The buffer grows with the output, doubling, until it holds the whole
  // history and a few bytes more for the decoder's use: a stream that
  // produces little never costs the header's dictionary size.
  uint8_t* dictionary;
  uint32_t dict_alloc;
  uint16_t* probs;  // probability array, probs_size bytes
  // Most bytes the caller will ever take from this stream (SetOutputBound);
  // 0xFFFFFFFF when no bound was stated.
  uint32_t output_bound;
  AllocFunc alloc;     // null: the runtime's allocator (SetAllocator)
  void* alloc_opaque;  // handed to `alloc`
};

// Smallest history kept, whatever the header or the bound says: a
// header size of 0 gets this too.
inline constexpr uint32_t kMinDictionary = 4096;
// Largest history kept. 1.5 GiB is the largest dictionary that LZMA
// encoders accept, so no encoder-made stream refers farther back; a header
// asking for more (up to 4 GiB) gets this much, and a distance beyond it
// fails like any other distance beyond the history held.
inline constexpr uint32_t kMaxDictionary = 1536u << 20;

// Results of Decode.
inline constexpr int kOk = 0;
inline constexpr int kStreamEnd = 1;
inline constexpr int kDataError = -1;
inline constexpr int kMemError = -2;

// Clears the record for a new stream: every field 0 (the allocator too),
// except rep0 to rep3 = 1, range = 0xFFFFFFFF and output_bound = 0xFFFFFFFF.
// Allocates and releases nothing: a record that still holds buffers must go
// through End first. Returns 0.
int Init(Stream* strm);

// Takes the buffers from `alloc` instead of the runtime's allocator, so that
// the caller can hold all its streams to a budget. Call after Init and
// before the first Decode; End gives the buffers back to it.
void SetAllocator(Stream* strm, AllocFunc alloc, void* opaque);

// States that the caller will take at most maxOutput bytes from this stream.
// Call after Init and before the call that reads the header. The
// history kept is then min(header size, maxOutput), at least
// kMinDictionary and at most kMaxDictionary. History that was never
// written is never referred to, so the bound refuses no valid stream; it only
// keeps a header from reserving memory the stream cannot use.
void SetOutputBound(Stream* strm, uint32_t maxOutput);

// Decodes from the input window into the output window, advancing next_in,
// avail_in, next_out and avail_out. In every outcome the windows account
// for what the call did: the bytes it put into the output window are
// decoded bytes, to be delivered. Returns
//   kOk (0)  stopped for want of input or output room, or right after
//      the end marker; progress is saved (a call may make none);
//   kStreamEnd (1)  the end marker was decoded by an earlier call;
//      nothing is touched;
//   kDataError (-1)  invalid data. The output window holds every byte
//      decoded before the packet that broke the rules; the stream has failed
//      for good: this and every later call returns -1 at once without
//      touching the record, the windows or the buffers, until End and
//      Init start a new stream. Apart from the windows, the fields are of
//      use only to End.
//   kMemError (-2)  the allocator refused the probability array or a
//      larger dictionary. Nothing else was lost: the record holds the state
//      after the last byte delivered, and a later call, once memory is
//      available, carries on from there.
int Decode(Stream* strm);

// Releases the dictionary and the probability array, if held, to the
// allocator they came from. Clears neither field: use the record again only
// after Init.
void End(Stream* strm);

}  // namespace lzma
