// LZMA decoder for archive members: a resumable state machine over the
// caller's input and output windows, with a fast loop for the bulk of the
// data. The member channel (crapvfs) is its only caller.

#include "lzma/lzma_decode.h"

#include <cstring>

#include "common/alloc.h"

namespace lzma {
namespace {

// Resume points. Only the stopping points are ever saved in `mode`; the other
// numbers name steps that run and move on within one call, and a record that
// holds one of them is refused.
//
//   kProps -> kDictSize -> kRangeInit -> kPacket
//   kPacket: is-match bit, then
//     literal:     [kMatchedLiteralNormalize] [kLiteralAfterMismatchNormalize |
//                  kLiteralNormalize]* -> kWriteLiteral -> kPacket
//     match:       is-rep -> length (kTreeNormalize*) -> slot (kTreeNormalize*)
//                  -> distance (kDirectNormalize*, kReverseTreeNormalize*)
//                  -> kCopy -> kPacket, or the end marker
//     short rep:   is-rep, G0, rep0-long -> kWriteShortRep -> kPacket
//     rep match:   is-rep, G0/G1/G2, rep0-long -> length -> kCopy -> kPacket
//   Every single-bit decode may stop in kBitNormalize; `next_mode` says which
//   decision continues once the byte is in.
//   kRangeInit stops at kPacket, before any packet, until the dictionary's
//   first piece is allocated (see Decode).
//   Any step -> kFailed when the data breaks a rule; kFailed stays.
enum Mode : int32_t {
  kProps = 0,         // stop: properties byte
  kDictSize = 1,      // stop: dictionary-size bytes
  kPacket = 2,        // start of a packet
  kRangeInit = 3,     // stop: the five range-decoder bytes
  kBit = 4,           // single-bit decode with `prob`
  kBitNormalize = 5,  // stop: normalisation byte of a single-bit decode
  kAfterIsMatch = 6,
  kAfterIsRep = 7,
  kAfterRepG0 = 8,
  kAfterRep0Long = 9,
  kAfterRepG1 = 10,
  kAfterRepG2 = 11,
  kDirectNormalize = 12,                // stop: within a distance's direct bits
  kMatchedLiteralNormalize = 13,        // stop: within a matched literal
  kLiteralAfterMismatchNormalize = 14,  // stop: after the literal's mismatch
  kLiteralNormalize = 15,               // stop: within a plain literal
  kReverseTreeNormalize = 16,           // stop: within a reverse bit tree
  kLength = 17,
  kAfterChoice = 18,
  kAfterChoice2 = 19,
  kLengthDone = 20,
  kRepLengthDone = 21,
  kMatchLengthDone = 22,
  kTree = 23,
  kTreeNormalize = 24,  // stop: within a bit tree
  kSlotDone = 25,
  kWriteLiteral = 26,   // stop: literal in prev_byte waits for output room
  kWriteShortRep = 27,  // stop: short-rep byte waits for output room
  kCopy = 28,           // stop: `len` bytes of a match wait for output room
  kFailed = 29,         // the data broke the rules: refused until a new stream
};

// Probability array layout, in entries.
constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = 192;
constexpr uint32_t kIsRepG0 = 204;
constexpr uint32_t kIsRepG1 = 216;
constexpr uint32_t kIsRepG2 = 228;
constexpr uint32_t kIsRep0Long = 240;
constexpr uint32_t kPosSlot = 432;
constexpr uint32_t kSpecPos = 688;
constexpr uint32_t kAlign = 802;
constexpr uint32_t kLenCoder = 818;
constexpr uint32_t kRepLenCoder = 1332;
constexpr uint32_t kLiteral = 1846;
constexpr uint32_t kLiteralCoderSize = 768;
// Within a length coder.
constexpr uint32_t kLenChoice = 0;
constexpr uint32_t kLenChoice2 = 1;
constexpr uint32_t kLenLow = 2;
constexpr uint32_t kLenMid = 130;
constexpr uint32_t kLenHigh = 258;

constexpr uint32_t kTop = 1u << 24;
constexpr int kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr int kMoveBits = 5;

// The fast loop decodes whole packets without looking at the input's end. A
// packet decodes at most 48 bits (a match: is-match, is-rep, 10 length bits,
// 6 slot bits, 26 direct and 4 align bits), and every bit takes at most one
// normalisation byte: probabilities stay within [31, 2017], so a bit leaves at
// least (2^24 >> 11) * 31 > 2^16 of range and one shift restores 2^24.
constexpr uint32_t kFastInput = 48;

// One bit with probability *p. Normalisation is left to the caller because
// the careful path may have to stop before it.
inline uint32_t RcBit(uint16_t* p, uint32_t& range, uint32_t& code) {
  uint32_t prob = *p;
  uint32_t bound = (range >> kProbBits) * prob;
  if (code < bound) {
    range = bound;
    *p = static_cast<uint16_t>(prob + ((kProbOne - prob) >> kMoveBits));
    return 0;
  }
  range -= bound;
  code -= bound;
  *p = static_cast<uint16_t>(prob - (prob >> kMoveBits));
  return 1;
}

inline uint32_t RcDirectBit(uint32_t& range, uint32_t& code) {
  range >>= 1;
  if (code >= range) {
    code -= range;
    return 1;
  }
  return 0;
}

// Bit decode for the fast loop, whose input is known to hold the byte.
inline uint32_t FastBit(uint16_t* p, uint32_t& range, uint32_t& code,
                        const uint8_t*& in) {
  uint32_t bit = RcBit(p, range, code);
  if (range < kTop) {
    range <<= 8;
    code = (code << 8) | *in++;
  }
  return bit;
}

inline uint32_t FastTree(uint16_t* probs, int bits, uint32_t& range,
                         uint32_t& code, const uint8_t*& in) {
  uint32_t index = 1;
  for (int i = 0; i < bits; ++i) {
    index = (index << 1) | FastBit(probs + index, range, code, in);
  }
  return index - (1u << bits);
}

// A match length less 2, from the length coder `lenCoder` (the match or the
// repeated-match one): a choice bit, then the low, middle or high tree.
inline uint32_t FastLength(uint16_t* lenCoder, uint32_t posState,
                           uint32_t& range, uint32_t& code,
                           const uint8_t*& in) {
  if (FastBit(lenCoder + kLenChoice, range, code, in) == 0) {
    return FastTree(lenCoder + kLenLow + (posState << 3), 3, range, code, in);
  }
  if (FastBit(lenCoder + kLenChoice2, range, code, in) == 0) {
    return 8 +
           FastTree(lenCoder + kLenMid + (posState << 3), 3, range, code, in);
  }
  return 16 + FastTree(lenCoder + kLenHigh, 8, range, code, in);
}

inline uint32_t FastReverseTree(uint16_t* probs, int bits, uint32_t& range,
                                uint32_t& code, const uint8_t*& in) {
  uint32_t index = 1;
  uint32_t result = 0;
  for (int i = 0; i < bits; ++i) {
    uint32_t bit = FastBit(probs + index, range, code, in);
    index = (index << 1) | bit;
    result |= bit << i;
  }
  return result;
}

inline uint32_t LiteralStateAfter(uint32_t state) {
  return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

inline uint32_t LiteralCoder(uint32_t totalOut, uint32_t literalPosMask,
                             uint32_t lc, uint32_t prevByte) {
  return kLiteral + kLiteralCoderSize * (((totalOut & literalPosMask) << lc) +
                                         (prevByte >> (8 - lc)));
}

// The dictionary is a ring of dict_size + kRingSlack bytes, in a buffer of
// dict_size + 2 * kRingSlack. Back-offsets stop at dict_size, so the oldest
// kRingSlack bytes of the ring are never read: the fast loop may copy a match
// in 16-byte steps and spill up to 15 bytes past its end, into ring positions
// that are written next anyway, or into the buffer's tail past the ring.
constexpr uint32_t kRingSlack = 16;

inline uint32_t RingSize(uint32_t dictSize) { return dictSize + kRingSlack; }

// The byte at back-offset `back` (1 = the byte written last). The caller has
// checked that the history holds it.
inline uint8_t HistoryByte(const uint8_t* dict, uint32_t ring, uint32_t dictPos,
                           uint32_t back) {
  uint32_t src = dictPos - back;
  if (src >= ring) src += ring;
  return dict[src];
}

// Bytes of history the dictionary holds once `totalOut` bytes were written.
inline uint32_t HistoryHeld(uint32_t totalOut, uint32_t dictSize) {
  return totalOut < dictSize ? totalOut : dictSize;
}

inline void PutByte(uint8_t b, uint8_t* dict, uint32_t ring, uint32_t& dictPos,
                    uint8_t*& out) {
  dict[dictPos] = b;
  if (++dictPos == ring) dictPos = 0;
  *out++ = b;
}

// Copies n bytes from back-offset `back` to the dictionary and the output.
// The bytes go strictly in order unless source and destination cannot
// overlap: a back-offset below n repeats bytes this copy has just written, and
// a source that wrapped round to just ahead of the destination reads the
// oldest history while this copy overwrites it.
inline void CopyFromHistory(uint8_t* dict, uint32_t ring, uint32_t& dictPos,
                            uint32_t back, uint32_t n, uint8_t*& out) {
  uint32_t src = dictPos - back;
  if (src >= ring) src += ring;
  if (n <= ring - dictPos && n <= ring - src) {
    uint8_t* d = dict + dictPos;
    const uint8_t* s = dict + src;
    uint32_t gap = src < dictPos ? back : ring - back;
    if (gap >= n) {
      std::memcpy(d, s, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
    }
    std::memcpy(out, d, n);
    out += n;
    dictPos += n;
    if (dictPos == ring) dictPos = 0;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = dict[src];
    if (++src == ring) src = 0;
    PutByte(b, dict, ring, dictPos, out);
  }
}

uint32_t DictionaryFor(uint32_t headerSize, uint32_t outputBound) {
  uint32_t size = headerSize < outputBound ? headerSize : outputBound;
  if (size < kMinDictionary) size = kMinDictionary;
  if (size > kMaxDictionary) size = kMaxDictionary;
  return size;
}

enum class FastResult {
  kPacket,   // at a packet boundary: the careful path takes over
  kStopped,  // the output filled in mid-match, or the end marker was decoded
  kFailed,
};

// The fast loop's output: bytes go to the dictionary only and reach the
// caller's window in one block when the loop ends or the dictionary wraps,
// so that each byte is stored once per packet and copied out in bulk.
class FastOutput {
 public:
  FastOutput(uint8_t* dict, uint32_t ring, uint32_t dictPos, uint8_t* out)
      : dict_(dict), ring_(ring), pos_(dictPos), flushed_(dictPos), out_(out) {}

  uint32_t Pos() const { return pos_; }
  uint8_t* Out() const { return out_; }

  uint8_t At(uint32_t back) const {
    return HistoryByte(dict_, ring_, pos_, back);
  }

  void Put(uint8_t b) {
    dict_[pos_] = b;
    if (++pos_ == ring_) Wrap();
  }

  // n bytes from back-offset `back`; see CopyFromHistory for the order.
  void Copy(uint32_t back, uint32_t n) {
    uint32_t src = pos_ - back;
    if (src >= ring_) src += ring_;
    if (n <= ring_ - pos_ && n <= ring_ - src) {
      uint8_t* d = dict_ + pos_;
      const uint8_t* s = dict_ + src;
      uint32_t gap = src < pos_ ? back : ring_ - back;
      if (gap >= 16) {
        // Each step reads only bytes written before it (gap >= 16) and the
        // last may spill past n: see kRingSlack.
        uint32_t i = 0;
        do {
          std::memcpy(d + i, s + i, 16);
          i += 16;
        } while (i < n);
      } else if (gap == 1) {
        std::memset(d, *s, n);
      } else {
        for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
      }
      pos_ += n;
      if (pos_ == ring_) Wrap();
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b = dict_[src];
      if (++src == ring_) src = 0;
      Put(b);
    }
  }

  // Copies what was decoded since the last flush to the caller's window.
  // Inlined, like every member, so that the record stays in registers.
  [[gnu::always_inline]] void Flush() {
    std::memcpy(out_, dict_ + flushed_, pos_ - flushed_);
    out_ += pos_ - flushed_;
    flushed_ = pos_;
  }

 private:
  [[gnu::always_inline]] void Wrap() {
    Flush();
    pos_ = flushed_ = 0;
  }

  uint8_t* const dict_;
  const uint32_t ring_;
  uint32_t pos_;
  uint32_t flushed_;
  uint8_t* out_;
};

// Decodes whole packets while the input holds kFastInput bytes and the output
// has room, starting and ending at a packet boundary (mode kPacket), except
// that it ends in kCopy when a match fills the output, and with len -1 after
// the end marker. Leaves exactly the state the careful path would.
[[gnu::noinline]] FastResult FastPackets(Stream& s, const uint8_t*& inRef,
                                         const uint8_t* inEnd, uint8_t*& outRef,
                                         uint8_t* outEnd) {
  // A private copy of the input pointer: a byte stored into the dictionary
  // could otherwise alias it and force reloads.
  const uint8_t* in = inRef;
  const uint8_t* inLimit = inEnd - kFastInput;
  uint16_t* const probs = s.probs;
  const uint32_t lc = static_cast<uint32_t>(s.lc);
  const uint32_t literalPosMask = s.literal_pos_mask;
  const uint32_t posStateMask = s.pos_state_mask;
  const uint32_t dictSize = s.dict_size;
  FastOutput w(s.dictionary, RingSize(dictSize), s.dict_pos, outRef);
  uint32_t outLeft = static_cast<uint32_t>(outEnd - outRef);
  uint32_t range = s.range;
  uint32_t code = s.code;
  uint32_t totalOut = s.total_out;
  uint32_t state = static_cast<uint32_t>(s.state);
  uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
  uint32_t prevByte = s.prev_byte;
  uint32_t pending = 0;  // match bytes left for the next call
  FastResult result = FastResult::kPacket;

  // Flushed every kFlushEvery bytes or so, while they are still in the
  // cache, rather than in one large copy when the loop ends.
  constexpr uint32_t kFlushEvery = 1u << 16;
  uint32_t flushAt = outLeft > kFlushEvery ? outLeft - kFlushEvery : 0;
  while (in <= inLimit && outLeft > 0) {
    if (outLeft <= flushAt) {
      w.Flush();
      flushAt = outLeft > kFlushEvery ? outLeft - kFlushEvery : 0;
    }
    uint32_t posState = totalOut & posStateMask;
    if (FastBit(probs + kIsMatch + (state << 4) + posState, range, code, in) ==
        0) {
      uint16_t* coder =
          probs + LiteralCoder(totalOut, literalPosMask, lc, prevByte);
      uint32_t symbol = 1;
      if (state >= 7) {
        // Matched literal: while its bits agree with the byte at rep0, they
        // use the coder's second or third half; `offs` drops to 0 at the first
        // disagreement and the rest decodes as a plain literal.
        uint32_t matchByte = w.At(rep0);
        uint32_t offs = 0x100;
        do {
          matchByte <<= 1;
          uint32_t matchBit = matchByte & offs;
          uint32_t bit =
              FastBit(coder + offs + matchBit + symbol, range, code, in);
          symbol = (symbol << 1) | bit;
          offs &= bit ? matchBit : ~matchBit;
        } while (symbol < 0x100);
      } else {
        do {
          symbol = (symbol << 1) | FastBit(coder + symbol, range, code, in);
        } while (symbol < 0x100);
      }
      state = LiteralStateAfter(state);
      prevByte = symbol & 0xFF;
      w.Put(static_cast<uint8_t>(prevByte));
      ++totalOut;
      --outLeft;
      continue;
    }

    uint32_t len;
    if (FastBit(probs + kIsRep + state, range, code, in) == 0) {
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      state = state < 7 ? 7 : 10;
      uint16_t* lenCoder = probs + kLenCoder;
      len = FastLength(lenCoder, posState, range, code, in);
      uint32_t slot = FastTree(probs + kPosSlot + ((len < 3 ? len : 3) << 6), 6,
                               range, code, in);
      uint32_t distance;
      if (slot < 4) {
        distance = slot;
      } else {
        uint32_t bits = (slot >> 1) - 1;
        distance = (2 | (slot & 1)) << bits;
        if (slot < 14) {
          distance |= FastReverseTree(probs + kSpecPos + distance - slot - 1,
                                      static_cast<int>(bits), range, code, in);
        } else {
          uint32_t direct = 0;
          for (uint32_t i = bits - 4; i > 0; --i) {
            // Without a branch on the bit: code - range is negative exactly
            // when the bit is 0, and range < 2^31 here.
            range >>= 1;
            code -= range;
            uint32_t zero = 0 - (code >> 31);
            code += range & zero;
            direct = (direct << 1) + (zero + 1);
            if (range < kTop) {
              range <<= 8;
              code = (code << 8) | *in++;
            }
          }
          distance += direct << 4;
          distance |= FastReverseTree(probs + kAlign, 4, range, code, in);
        }
      }
      rep0 = distance + 1;
      if (rep0 == 0) {
        s.len = -1;
        result = FastResult::kStopped;
        break;
      }
    } else {
      if (FastBit(probs + kIsRepG0 + state, range, code, in) == 0) {
        if (FastBit(probs + kIsRep0Long + (state << 4) + posState, range, code,
                    in) == 0) {
          if (totalOut == 0) {
            result = FastResult::kFailed;
            break;
          }
          state = state < 7 ? 9 : 11;
          prevByte = w.At(rep0);
          w.Put(static_cast<uint8_t>(prevByte));
          ++totalOut;
          --outLeft;
          continue;
        }
      } else {
        uint32_t back;
        if (FastBit(probs + kIsRepG1 + state, range, code, in) == 0) {
          back = rep1;
        } else {
          if (FastBit(probs + kIsRepG2 + state, range, code, in) == 0) {
            back = rep2;
          } else {
            back = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = back;
      }
      uint16_t* lenCoder = probs + kRepLenCoder;
      len = FastLength(lenCoder, posState, range, code, in);
      state = state < 7 ? 8 : 11;
    }

    if (rep0 > HistoryHeld(totalOut, dictSize)) {
      result = FastResult::kFailed;
      break;
    }
    len += 2;
    totalOut += len;
    uint32_t n = len < outLeft ? len : outLeft;
    w.Copy(rep0, n);
    outLeft -= n;
    prevByte = w.At(1);
    if (n < len) {
      // The output is full in mid-match: stop exactly where the careful
      // path's copy would.
      pending = len - n;
      result = FastResult::kStopped;
      break;
    }
  }

  w.Flush();
  inRef = in;
  outRef = w.Out();
  // A failing packet has written nothing: what was flushed is good output.
  if (result == FastResult::kFailed) return result;
  if (pending) {
    s.len = static_cast<int32_t>(pending);
    s.mode = kCopy;
  }
  s.range = range;
  s.code = code;
  s.dict_pos = w.Pos();
  s.total_out = totalOut;
  s.state = static_cast<int32_t>(state);
  s.prev_was_match = state >= 7;
  s.rep0 = rep0;
  s.rep1 = rep1;
  s.rep2 = rep2;
  s.rep3 = rep3;
  s.prev_byte = static_cast<uint8_t>(prevByte);
  return result;
}

inline uint16_t* LengthCoder(const Stream& s) {
  return s.probs +
         (s.len_next_mode == kMatchLengthDone ? kLenCoder : kRepLenCoder);
}

void* DefaultAlloc(void*, void* block, size_t, size_t newSize) {
  if (newSize == 0) {
    packshell::MemFree(block);
    return nullptr;
  }
  return packshell::MemAttemptRealloc(block, newSize);
}

// Resizes one of the record's buffers through its allocator.
template <typename T>
bool Resize(Stream& s, T*& block, uint32_t& blockSize, uint32_t size) {
  AllocFunc alloc = s.alloc ? s.alloc : DefaultAlloc;
  void* p = alloc(s.alloc_opaque, block, blockSize, size);
  if (size == 0) {
    block = nullptr;
    blockSize = 0;
    return true;
  }
  if (!p) return false;
  block = static_cast<T*>(p);
  blockSize = size;
  return true;
}

// The buffer that holds the whole history: the ring and its slack.
inline uint64_t FullDictionaryAlloc(uint32_t dictSize) {
  return uint64_t{dictSize} + 2 * kRingSlack;
}

// Grows the dictionary so that the next `room` output bytes fit, or as many
// of them as one doubling allows; *granted receives that many. While the
// buffer is smaller than the whole history the ring has not wrapped: the
// history is the buffer's first dict_pos bytes, and growing keeps them.
// Doubling keeps the buffer within twice the bytes produced (plus one
// request) and the copies within twice the bytes produced in all.
bool ReserveHistory(Stream& s, uint32_t room, uint32_t* granted) {
  uint64_t full = FullDictionaryAlloc(s.dict_size);
  uint64_t need = uint64_t{s.dict_pos} + room + 2 * kRingSlack;
  *granted = room;
  if (s.dict_alloc == full || need <= s.dict_alloc) return true;
  uint64_t grown = uint64_t{s.dict_alloc} * 2;
  if (grown < kMinDictionary + 2 * kRingSlack) {
    grown = kMinDictionary + 2 * kRingSlack;
  }
  if (grown > full) grown = full;
  if (!Resize(s, s.dictionary, s.dict_alloc, static_cast<uint32_t>(grown))) {
    return false;
  }
  if (grown < full) {
    uint64_t fits = grown - s.dict_pos - 2 * kRingSlack;
    if (fits < room) *granted = static_cast<uint32_t>(fits);
  }
  return true;
}

// The careful path: the whole state machine, one input byte and one output
// byte at a time, stopping wherever a window runs out. Works on the caller's
// copy of the record; returns 0 or -1.
int Decode(Stream& s) {
  int result = kOk;
  const uint8_t* in = s.next_in;
  const uint8_t* const inEnd = in + s.avail_in;
  uint8_t* out = s.next_out;
  uint8_t* const outEnd = out + s.avail_out;
  uint32_t range = s.range;
  uint32_t code = s.code;

// Saves the resume point and leaves with `result`.
#define LZMA_STOP(m) \
  do {               \
    s.mode = (m);    \
    goto stop;       \
  } while (0)
// The data broke a rule: the stream fails for good, keeping the windows'
// progress (every byte written so far was decoded before the bad packet).
#define LZMA_FAIL()      \
  do {                   \
    result = kDataError; \
    LZMA_STOP(kFailed);  \
  } while (0)
// Shifts in the normalisation byte after a bit, or stops at `m` for want of it.
#define LZMA_NORMALIZE(m)            \
  do {                               \
    if (range < kTop) {              \
      if (in == inEnd) LZMA_STOP(m); \
      range <<= 8;                   \
      code = (code << 8) | *in++;    \
    }                                \
  } while (0)
// Resumes a normalisation stop: the bit is done, its byte is still owed.
#define LZMA_RESUME_NORMALIZE(m)   \
  do {                             \
    if (in == inEnd) LZMA_STOP(m); \
    range <<= 8;                   \
    code = (code << 8) | *in++;    \
  } while (0)

  switch (s.mode) {
    case kProps:
      goto props;
    case kDictSize:
      goto dictSize;
    case kRangeInit:
      goto rangeInit;
    case kPacket:
      goto packet;
    case kBitNormalize:
      goto bitNormalize;
    case kDirectNormalize:
      goto directNormalize;
    case kMatchedLiteralNormalize:
      goto matchedLiteralNormalize;
    case kLiteralAfterMismatchNormalize:
    case kLiteralNormalize:
      goto literalNormalize;
    case kReverseTreeNormalize:
      goto reverseTreeNormalize;
    case kTreeNormalize:
      goto treeNormalize;
    case kWriteLiteral:
      goto writeLiteral;
    case kWriteShortRep:
      goto writeShortRep;
    case kCopy:
      goto copy;
    default:
      return kDataError;  // kFailed, or no stopping point at all
  }

props : {
  if (in == inEnd) LZMA_STOP(kProps);
  uint32_t d = *in;
  if (d > 224) LZMA_FAIL();
  uint32_t count = kLiteral + (kLiteralCoderSize << (d % 9 + (d / 9) % 5));
  if (s.probs_size != count * 2 &&
      !Resize(s, s.probs, s.probs_size, count * 2)) {
    // The byte stays unread: a later call tries again.
    result = kMemError;
    LZMA_STOP(kProps);
  }
  ++in;
  s.lc = static_cast<int32_t>(d % 9);
  s.literal_pos_mask = (1u << ((d / 9) % 5)) - 1;
  s.pos_state_mask = (1u << (d / 45)) - 1;
  for (uint32_t i = 0; i < count; ++i) s.probs[i] = kProbOne / 2;
  s.counter = 0;
  s.bit = 0;
}
dictSize:
  while (s.counter < 4) {
    if (in == inEnd) LZMA_STOP(kDictSize);
    s.bit = static_cast<int32_t>(static_cast<uint32_t>(s.bit) |
                                 (uint32_t{*in++} << (8 * s.counter)));
    ++s.counter;
  }
  // Only the size is settled here; the buffer grows as output is produced.
  s.dict_size = DictionaryFor(static_cast<uint32_t>(s.bit), s.output_bound);
  s.counter = 4;
rangeInit:
  while (s.counter >= 0) {
    if (in == inEnd) LZMA_STOP(kRangeInit);
    code = (code << 8) | *in++;
    --s.counter;
  }
  // The output window may be larger than the dictionary's first piece:
  // Decode allocates it and divides the window before packets begin.
  if (s.dict_alloc == 0) LZMA_STOP(kPacket);

packet:
  if (static_cast<uint32_t>(inEnd - in) >= kFastInput && out < outEnd) {
    s.range = range;
    s.code = code;
    FastResult r = FastPackets(s, in, inEnd, out, outEnd);
    if (r == FastResult::kFailed) LZMA_FAIL();
    range = s.range;
    code = s.code;
    if (r == FastResult::kStopped) goto stop;
  }
  s.pos_state = s.total_out & s.pos_state_mask;
  s.prob =
      s.probs + kIsMatch + (static_cast<uint32_t>(s.state) << 4) + s.pos_state;
  s.next_mode = kAfterIsMatch;
  // fall into the single-bit decode

bit:
  s.bit = static_cast<int32_t>(RcBit(s.prob, range, code));
  LZMA_NORMALIZE(kBitNormalize);
  goto nextMode;
bitNormalize:
  LZMA_RESUME_NORMALIZE(kBitNormalize);
nextMode:
  switch (s.next_mode) {
    case kAfterIsMatch:
      goto afterIsMatch;
    case kAfterIsRep:
      goto afterIsRep;
    case kAfterRepG0:
      goto afterRepG0;
    case kAfterRep0Long:
      goto afterRep0Long;
    case kAfterRepG1:
      goto afterRepG1;
    case kAfterRepG2:
      goto afterRepG2;
    case kAfterChoice:
      goto afterChoice;
    case kAfterChoice2:
      goto afterChoice2;
    default:
      LZMA_FAIL();
  }

afterIsMatch:
  if (s.bit == 0) {
    s.probs_base =
        s.probs + LiteralCoder(s.total_out, s.literal_pos_mask,
                               static_cast<uint32_t>(s.lc), s.prev_byte);
    s.state =
        static_cast<int32_t>(LiteralStateAfter(static_cast<uint32_t>(s.state)));
    s.symbol = 1;
    if (!s.prev_was_match) goto literalLoop;
    s.match_byte =
        HistoryByte(s.dictionary, RingSize(s.dict_size), s.dict_pos, s.rep0);
    goto matchedLiteralLoop;
  }
  s.prev_was_match = 1;
  s.prob = s.probs + kIsRep + s.state;
  s.next_mode = kAfterIsRep;
  goto bit;

matchedLiteralLoop:
  while (s.symbol < 0x100) {
    s.counter = s.match_byte >> 7;
    s.match_byte = static_cast<uint8_t>(s.match_byte << 1);
    s.bit = static_cast<int32_t>(
        RcBit(s.probs_base + ((1 + s.counter) << 8) + s.symbol, range, code));
    s.symbol = (s.symbol << 1) | s.bit;
    LZMA_NORMALIZE(kMatchedLiteralNormalize);
  matchedLiteralCheck:
    if (s.bit != s.counter) goto literalLoop;
  }
  goto literalDone;
matchedLiteralNormalize:
  LZMA_RESUME_NORMALIZE(kMatchedLiteralNormalize);
  goto matchedLiteralCheck;

literalLoop:
  while (s.symbol < 0x100) {
    s.bit = static_cast<int32_t>(RcBit(s.probs_base + s.symbol, range, code));
    s.symbol = (s.symbol << 1) | s.bit;
    LZMA_NORMALIZE(s.prev_was_match ? kLiteralAfterMismatchNormalize
                                    : kLiteralNormalize);
  }
literalDone:
  s.prev_byte = static_cast<uint8_t>(s.symbol);
  s.prev_was_match = 0;
writeLiteral:
  if (out == outEnd) LZMA_STOP(kWriteLiteral);
  PutByte(s.prev_byte, s.dictionary, RingSize(s.dict_size), s.dict_pos, out);
  ++s.total_out;
  goto packet;
literalNormalize:
  LZMA_RESUME_NORMALIZE(s.mode);
  goto literalLoop;

afterIsRep:
  if (s.bit == 0) {
    s.rep3 = s.rep2;
    s.rep2 = s.rep1;
    s.rep1 = s.rep0;
    s.state = s.state < 7 ? 7 : 10;
    s.len_next_mode = kMatchLengthDone;
    goto length;
  }
  s.prob = s.probs + kIsRepG0 + s.state;
  s.next_mode = kAfterRepG0;
  goto bit;

afterRepG0:
  if (s.bit == 0) {
    s.prob = s.probs + kIsRep0Long + (static_cast<uint32_t>(s.state) << 4) +
             s.pos_state;
    s.next_mode = kAfterRep0Long;
  } else {
    s.prob = s.probs + kIsRepG1 + s.state;
    s.next_mode = kAfterRepG1;
  }
  goto bit;

afterRep0Long:
  if (s.bit == 0) {
    if (s.total_out == 0) LZMA_FAIL();
    s.state = s.state < 7 ? 9 : 11;
    goto writeShortRep;
  }
  goto repLength;

afterRepG1:
  if (s.bit == 0) {
    uint32_t back = s.rep1;
    s.rep1 = s.rep0;
    s.rep0 = back;
    goto repLength;
  }
  s.prob = s.probs + kIsRepG2 + s.state;
  s.next_mode = kAfterRepG2;
  goto bit;

afterRepG2 : {
  uint32_t back;
  if (s.bit == 0) {
    back = s.rep2;
  } else {
    back = s.rep3;
    s.rep3 = s.rep2;
  }
  s.rep2 = s.rep1;
  s.rep1 = s.rep0;
  s.rep0 = back;
}
repLength:
  s.len_next_mode = kRepLengthDone;
length:
  s.prob = LengthCoder(s) + kLenChoice;
  s.next_mode = kAfterChoice;
  goto bit;

afterChoice:
  if (s.bit == 0) {
    s.len = 0;
    s.probs_base = LengthCoder(s) + kLenLow + (s.pos_state << 3);
    s.bit = 3;
  } else {
    s.prob = LengthCoder(s) + kLenChoice2;
    s.next_mode = kAfterChoice2;
    goto bit;
  }
  s.tree_next_mode = kLengthDone;
  goto tree;

afterChoice2:
  if (s.bit == 0) {
    s.len = 8;
    s.probs_base = LengthCoder(s) + kLenMid + (s.pos_state << 3);
    s.bit = 3;
  } else {
    s.len = 16;
    s.probs_base = LengthCoder(s) + kLenHigh;
    s.bit = 8;
  }
  s.tree_next_mode = kLengthDone;

tree:  // `bit` bits over probs_base into symbol
  s.tree_index = 1;
  s.counter = s.bit;
treeLoop:
  while (s.counter > 0) {
    s.tree_index =
        (s.tree_index << 1) |
        static_cast<int32_t>(RcBit(s.probs_base + s.tree_index, range, code));
    --s.counter;
    LZMA_NORMALIZE(kTreeNormalize);
  }
  s.symbol = s.tree_index - (1 << s.bit);
  if (s.tree_next_mode == kSlotDone) goto slotDone;
  if (s.tree_next_mode != kLengthDone) LZMA_FAIL();
  s.len += s.symbol;
  if (s.len_next_mode == kMatchLengthDone) goto matchLengthDone;
  if (s.len_next_mode != kRepLengthDone) LZMA_FAIL();
  s.state = s.state < 7 ? 8 : 11;
  goto copyStart;
treeNormalize:
  LZMA_RESUME_NORMALIZE(kTreeNormalize);
  goto treeLoop;

matchLengthDone:
  s.probs_base = s.probs + kPosSlot + ((s.len < 3 ? s.len : 3) << 6);
  s.bit = 6;
  s.tree_next_mode = kSlotDone;
  goto tree;

slotDone : {
  uint32_t slot = static_cast<uint32_t>(s.symbol);
  if (slot < 4) goto distanceDone;
  uint32_t bits = (slot >> 1) - 1;
  uint32_t distance = (2 | (slot & 1)) << bits;
  s.tree_index = 1;
  s.counter = 0;
  if (slot < 14) {
    s.symbol = static_cast<int32_t>(distance);
    s.probs_base = s.probs + kSpecPos + distance - slot - 1;
    s.bit = static_cast<int32_t>(bits);
    goto reverseTreeLoop;
  }
  // The direct bits go below the slot's two top bits; the four align bits
  // follow them.
  s.symbol = static_cast<int32_t>(2 | (slot & 1));
  s.counter = static_cast<int32_t>(bits - 4);
}
directLoop:
  while (s.counter > 0) {
    s.symbol = static_cast<int32_t>((static_cast<uint32_t>(s.symbol) << 1) |
                                    RcDirectBit(range, code));
    --s.counter;
    LZMA_NORMALIZE(kDirectNormalize);
  }
  s.symbol = static_cast<int32_t>(static_cast<uint32_t>(s.symbol) << 4);
  s.probs_base = s.probs + kAlign;
  s.bit = 4;
  s.tree_index = 1;
  s.counter = 0;
  goto reverseTreeLoop;
directNormalize:
  LZMA_RESUME_NORMALIZE(kDirectNormalize);
  goto directLoop;

reverseTreeLoop:  // bit `counter` of `bit` bits, ORed into symbol
  while (s.counter < s.bit) {
    uint32_t b = RcBit(s.probs_base + s.tree_index, range, code);
    s.tree_index = (s.tree_index << 1) | static_cast<int32_t>(b);
    s.symbol = static_cast<int32_t>(static_cast<uint32_t>(s.symbol) |
                                    (b << s.counter));
    ++s.counter;
    LZMA_NORMALIZE(kReverseTreeNormalize);
  }
  goto distanceDone;
reverseTreeNormalize:
  LZMA_RESUME_NORMALIZE(kReverseTreeNormalize);
  goto reverseTreeLoop;

distanceDone:
  s.rep0 = static_cast<uint32_t>(s.symbol) + 1;
  if (s.rep0 == 0) {
    s.len = -1;  // the end marker
    goto stop;
  }
copyStart:
  if (s.rep0 > HistoryHeld(s.total_out, s.dict_size)) LZMA_FAIL();
  s.len += 2;
  s.total_out += static_cast<uint32_t>(s.len);
copy : {
  uint32_t room = static_cast<uint32_t>(outEnd - out);
  uint32_t n =
      static_cast<uint32_t>(s.len) < room ? static_cast<uint32_t>(s.len) : room;
  if (n > 0) {
    CopyFromHistory(s.dictionary, RingSize(s.dict_size), s.dict_pos, s.rep0, n,
                    out);
    s.prev_byte = out[-1];
    s.len -= static_cast<int32_t>(n);
  }
  if (s.len > 0) LZMA_STOP(kCopy);
  goto packet;
}

writeShortRep:
  if (out == outEnd) LZMA_STOP(kWriteShortRep);
  s.prev_byte =
      HistoryByte(s.dictionary, RingSize(s.dict_size), s.dict_pos, s.rep0);
  PutByte(s.prev_byte, s.dictionary, RingSize(s.dict_size), s.dict_pos, out);
  ++s.total_out;
  goto packet;

stop:
  s.range = range;
  s.code = code;
  s.avail_in -= static_cast<uint32_t>(in - s.next_in);
  s.next_in = in;
  s.avail_out -= static_cast<uint32_t>(out - s.next_out);
  s.next_out = out;
  return result;

#undef LZMA_FAIL
#undef LZMA_RESUME_NORMALIZE
#undef LZMA_NORMALIZE
#undef LZMA_STOP
}

}  // namespace

int Init(Stream* strm) {
  std::memset(strm, 0, sizeof *strm);
  strm->rep0 = strm->rep1 = strm->rep2 = strm->rep3 = 1;
  strm->range = 0xFFFFFFFF;
  strm->output_bound = 0xFFFFFFFF;
  return 0;
}

void SetOutputBound(Stream* strm, uint32_t maxOutput) {
  strm->output_bound = maxOutput;
}

void SetAllocator(Stream* strm, AllocFunc alloc, void* opaque) {
  strm->alloc = alloc;
  strm->alloc_opaque = opaque;
}

// Runs the decoder over the output window in pieces that the dictionary can
// hold, growing it between pieces: the decoder itself never writes past
// dict_pos + its output window + the fast loop's spill.
int Decode(Stream* strm) {
  if (strm->len == -1) return kStreamEnd;
  if (strm->mode == kFailed) return kDataError;
  uint8_t* const outEnd = strm->next_out + strm->avail_out;
  for (;;) {
    uint32_t room = static_cast<uint32_t>(outEnd - strm->next_out);
    uint32_t granted = room;
    // dict_size is 0 until the header is read: nothing to hold yet.
    if (strm->dict_size != 0 && !ReserveHistory(*strm, room, &granted)) {
      return kMemError;
    }
    strm->avail_out = granted;
    Stream work = *strm;
    int result = Decode(work);
    *strm = work;
    strm->avail_out += room - granted;
    if (result != kOk || strm->len == -1) return result;
    bool pieceFilled = granted < room && strm->avail_out == room - granted;
    bool headerJustRead = strm->mode == kPacket && strm->dict_alloc == 0;
    if (!pieceFilled && !headerJustRead) return kOk;
  }
}

void End(Stream* strm) {
  Resize(*strm, strm->dictionary, strm->dict_alloc, 0);
  Resize(*strm, strm->probs, strm->probs_size, 0);
}

}  // namespace lzma
