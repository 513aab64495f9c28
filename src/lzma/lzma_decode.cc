// LZMA decoder for archive members: a resumable state machine over the
// caller's input and output windows, with a fast loop for the bulk of the
// data. The range decoder (range_decoder.h) and the history ring
// (dictionary.h) are its parts; the member channel (crapvfs) is its caller.

#include "lzma/lzma_decode.h"

#include <algorithm>

#include "common/alloc.h"

namespace lzma {

// The probability model. Each tree's nodes start at index 1, as the tree
// decoders count them; entry 0 of a tree is unused.
inline constexpr uint32_t kStates = 12;
inline constexpr uint32_t kPosStatesMax = 1u << 4;  // pb is at most 4
inline constexpr uint32_t kLengthToSlotStates = 4;  // lengths 2, 3, 4, 5+
inline constexpr uint32_t kEndPosModelIndex = 14;   // first slot of direct bits
inline constexpr uint32_t kLiteralCoderSize = 0x300;

// The probabilities of a match length (of matches or of repeated matches).
struct LengthCoder {
  Probability choice;                 // 0: the low tree; 1: choice2 decides
  Probability choice2;                // 0: the middle tree; 1: the high one
  Probability low[kPosStatesMax][8];  // lengths 2 to 9, per position state
  Probability mid[kPosStatesMax][8];  // lengths 10 to 17, per position state
  Probability high[256];              // lengths 18 to 273
};

struct Probabilities {
  Probability isMatch[kStates][kPosStatesMax];
  Probability isRep[kStates];
  Probability isRepG0[kStates];
  Probability isRepG1[kStates];
  Probability isRepG2[kStates];
  Probability isRep0Long[kStates][kPosStatesMax];
  Probability slot[kLengthToSlotStates][1 << 6];  // 6-bit slot trees
  // The reverse trees of slots 4 to 13, side by side: slot s's tree starts
  // at entry distance(s) - s, where distance(s) is the slot's base distance.
  Probability special[1 + 114];
  Probability align[1 << 4];  // the low four bits of slots 14 and up
  LengthCoder matchLength;
  LengthCoder repLength;

  // The literal coders follow the record in the same block,
  // kLiteralCoderSize probabilities each: 256 for a plain literal's tree,
  // then two more 256-entry trees for a matched literal's bits while they
  // agree with the match byte (0 or 1).
  Probability* Literal(uint32_t coder) {
    return reinterpret_cast<Probability*>(this + 1) + kLiteralCoderSize * coder;
  }

  // Bytes of the block for lc + lp context bits.
  static uint32_t BlockSize(uint32_t contextBits) {
    return sizeof(Probabilities) +
           (kLiteralCoderSize << contextBits) * sizeof(Probability);
  }
};
static_assert(sizeof(Probabilities) % sizeof(Probability) == 0 &&
              alignof(Probabilities) == alignof(Probability));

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
//   Every single-bit decode may stop in kBitNormalize; `nextMode` says which
//   decision continues once the byte is in.
//   kRangeInit stops at kPacket, before any packet, until the dictionary's
//   first piece is allocated (see Stream::Decode).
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
  kWriteLiteral = 26,   // stop: literal in prevByte waits for output room
  kWriteShortRep = 27,  // stop: short-rep byte waits for output room
  kCopy = 28,           // stop: `len` bytes of a match wait for output room
  kFailed = 29,         // the data broke the rules: refused until a new stream
};

inline uint32_t LiteralStateAfter(uint32_t state) {
  return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

// The literal coder for the next byte, chosen by the low lp bits of its
// position and the high lc bits of the byte before it.
inline Probability* LiteralCoder(Probabilities* probs, uint32_t totalOut,
                                 uint32_t literalPosMask, uint32_t lc,
                                 uint32_t prevByte) {
  return probs->Literal(((totalOut & literalPosMask) << lc) +
                        (prevByte >> (8 - lc)));
}

// The tree of the distance slot for a match length less 2.
inline Probability* SlotTree(Probabilities* probs, uint32_t len) {
  return probs->slot[len < kLengthToSlotStates ? len : kLengthToSlotStates - 1];
}

// A match length less 2 from `coder`: a choice bit, then the low, middle or
// high tree.
inline uint32_t FastLength(LengthCoder& coder, uint32_t posState,
                           RangeDecoder& rc, const uint8_t*& in) {
  if (rc.FastBit(&coder.choice, in) == 0) {
    return rc.FastTree(coder.low[posState], 3, in);
  }
  if (rc.FastBit(&coder.choice2, in) == 0) {
    return 8 + rc.FastTree(coder.mid[posState], 3, in);
  }
  return 16 + rc.FastTree(coder.high, 8, in);
}

enum class FastResult {
  kPacket,   // at a packet boundary: the careful path takes over
  kStopped,  // the output filled in mid-match, or the end marker was decoded
  kFailed,
};

void* DefaultAlloc(void*, void* block, size_t, size_t newSize) {
  if (newSize == 0) {
    packshell::MemFree(block);
    return nullptr;
  }
  return packshell::MemAttemptRealloc(block, newSize);
}

// Resizes one of the record's buffers through its allocator; size 0 releases
// it (a block never taken is not handed back).
template <typename T>
bool Resize(DecoderState& s, T*& block, uint32_t& blockSize, uint32_t size) {
  if (size == 0 && block == nullptr) return true;
  AllocFunc alloc = s.alloc ? s.alloc : DefaultAlloc;
  void* p = alloc(s.allocOpaque, block, blockSize, size);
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

// Decodes whole packets while the input holds kFastInput bytes and the output
// has room, starting and ending at a packet boundary (mode kPacket), except
// that it ends in kCopy when a match fills the output, and with len -1 after
// the end marker. Leaves exactly the state the careful path would, and the
// window flushed. On failure only the input and the window move on: the
// record has failed for good, and the bad packet wrote nothing, so what was
// flushed is good output.
[[gnu::noinline]] FastResult FastPackets(DecoderState& s, RangeDecoder& rcRef,
                                         const uint8_t*& inRef,
                                         const uint8_t* inEnd,
                                         OutputWindow& window,
                                         uint32_t& outLeftRef) {
  // Private copies: a byte stored into the dictionary could otherwise alias
  // the input pointer or the record and force reloads.
  const uint8_t* in = inRef;
  const uint8_t* inLimit = inEnd - kFastInput;
  Probabilities* const probs = s.probs;
  const uint32_t lc = static_cast<uint32_t>(s.lc);
  const uint32_t literalPosMask = s.literalPosMask;
  const uint32_t posStateMask = s.posStateMask;
  const Dictionary dict = s.dict;
  OutputWindow w = window;
  RangeDecoder rc = rcRef;
  uint32_t outLeft = outLeftRef;
  uint32_t totalOut = s.totalOut;
  uint32_t state = static_cast<uint32_t>(s.state);
  uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
  uint32_t prevByte = s.prevByte;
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
    if (rc.FastBit(&probs->isMatch[state][posState], in) == 0) {
      Probability* coder =
          LiteralCoder(probs, totalOut, literalPosMask, lc, prevByte);
      uint32_t symbol = 1;
      if (state >= 7) {
        // Matched literal: while its bits agree with the byte at rep0, they
        // use the coder's second or third tree; `offs` drops to 0 at the
        // first disagreement and the rest decodes as a plain literal.
        uint32_t matchByte = w.At(rep0);
        uint32_t offs = 0x100;
        do {
          matchByte <<= 1;
          uint32_t matchBit = matchByte & offs;
          uint32_t bit = rc.FastBit(coder + offs + matchBit + symbol, in);
          symbol = (symbol << 1) | bit;
          offs &= bit ? matchBit : ~matchBit;
        } while (symbol < 0x100);
      } else {
        do {
          symbol = (symbol << 1) | rc.FastBit(coder + symbol, in);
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
    if (rc.FastBit(&probs->isRep[state], in) == 0) {
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      state = state < 7 ? 7 : 10;
      len = FastLength(probs->matchLength, posState, rc, in);
      uint32_t slot = rc.FastTree(SlotTree(probs, len), 6, in);
      uint32_t distance;
      if (slot < 4) {
        distance = slot;
      } else {
        uint32_t bits = (slot >> 1) - 1;
        distance = (2 | (slot & 1)) << bits;
        if (slot < kEndPosModelIndex) {
          distance |= rc.FastReverseTree(probs->special + distance - slot,
                                         static_cast<int>(bits), in);
        } else {
          distance += rc.FastDirectBits(bits - 4, in) << 4;
          distance |= rc.FastReverseTree(probs->align, 4, in);
        }
      }
      rep0 = distance + 1;
      if (rep0 == 0) {
        s.len = -1;
        result = FastResult::kStopped;
        break;
      }
    } else {
      if (rc.FastBit(&probs->isRepG0[state], in) == 0) {
        if (rc.FastBit(&probs->isRep0Long[state][posState], in) == 0) {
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
        if (rc.FastBit(&probs->isRepG1[state], in) == 0) {
          back = rep1;
        } else {
          if (rc.FastBit(&probs->isRepG2[state], in) == 0) {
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
      len = FastLength(probs->repLength, posState, rc, in);
      state = state < 7 ? 8 : 11;
    }

    if (rep0 > dict.HistoryHeld(totalOut)) {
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
  window = w;
  outLeftRef = outLeft;
  if (result == FastResult::kFailed) return result;
  if (pending) {
    s.len = static_cast<int32_t>(pending);
    s.mode = kCopy;
  }
  rcRef = rc;
  s.totalOut = totalOut;
  s.state = static_cast<int32_t>(state);
  s.prevWasMatch = state >= 7;
  s.rep0 = rep0;
  s.rep1 = rep1;
  s.rep2 = rep2;
  s.rep3 = rep3;
  s.prevByte = static_cast<uint8_t>(prevByte);
  return result;
}

// The length coder of the match whose length is being decoded.
inline LengthCoder& LengthFor(const DecoderState& s) {
  return s.lenNextMode == kMatchLengthDone ? s.probs->matchLength
                                           : s.probs->repLength;
}

// The careful path: the whole state machine, one input byte and one output
// byte at a time, stopping wherever a window runs out. Works on the caller's
// copy of the record, advancing inRef and outRef over the windows; the
// dictionary holds room for outRoom more bytes. Returns 0, -1 or -2.
int Run(DecoderState& s, const uint8_t*& inRef, const uint8_t* const inEnd,
        uint8_t*& outRef, uint32_t outRoom) {
  int result = kOk;
  const uint8_t* in = inRef;
  RangeDecoder rc = s.rc;
  OutputWindow w(s.dict, outRef);
  uint32_t outLeft = outRoom;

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
    if (rc.NeedsByte()) {            \
      if (in == inEnd) LZMA_STOP(m); \
      rc.ShiftIn(*in++);             \
    }                                \
  } while (0)
// Resumes a normalisation stop: the bit is done, its byte is still owed.
#define LZMA_RESUME_NORMALIZE(m)   \
  do {                             \
    if (in == inEnd) LZMA_STOP(m); \
    rc.ShiftIn(*in++);             \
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
  uint32_t size = Probabilities::BlockSize(d % 9 + (d / 9) % 5);
  if (s.probsSize != size && !Resize(s, s.probs, s.probsSize, size)) {
    // The byte stays unread: a later call tries again.
    result = kMemError;
    LZMA_STOP(kProps);
  }
  ++in;
  s.lc = static_cast<int32_t>(d % 9);
  s.literalPosMask = (1u << ((d / 9) % 5)) - 1;
  s.posStateMask = (1u << (d / 45)) - 1;
  Probability* model = reinterpret_cast<Probability*>(s.probs);
  std::fill(model, model + size / sizeof(Probability), kProbHalf);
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
  s.dict.size = DictionaryFor(static_cast<uint32_t>(s.bit), s.outputBound);
  s.counter = 4;
rangeInit:
  while (s.counter >= 0) {
    if (in == inEnd) LZMA_STOP(kRangeInit);
    rc.StartByte(*in++);
    --s.counter;
  }
  // The output window may be larger than the dictionary's first piece:
  // Decode allocates it and divides the window before packets begin.
  if (s.dict.allocated == 0) LZMA_STOP(kPacket);

packet:
  if (static_cast<uint32_t>(inEnd - in) >= kFastInput && outLeft > 0) {
    FastResult r = FastPackets(s, rc, in, inEnd, w, outLeft);
    if (r == FastResult::kFailed) LZMA_FAIL();
    if (r == FastResult::kStopped) goto stop;
  }
  s.posState = s.totalOut & s.posStateMask;
  s.prob = &s.probs->isMatch[s.state][s.posState];
  s.nextMode = kAfterIsMatch;
  // fall into the single-bit decode

bit:
  s.bit = static_cast<int32_t>(rc.Bit(s.prob));
  LZMA_NORMALIZE(kBitNormalize);
  goto nextMode;
bitNormalize:
  LZMA_RESUME_NORMALIZE(kBitNormalize);
nextMode:
  switch (s.nextMode) {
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
    s.probsBase = LiteralCoder(s.probs, s.totalOut, s.literalPosMask,
                               static_cast<uint32_t>(s.lc), s.prevByte);
    s.state =
        static_cast<int32_t>(LiteralStateAfter(static_cast<uint32_t>(s.state)));
    s.symbol = 1;
    if (!s.prevWasMatch) goto literalLoop;
    s.matchByte = w.At(s.rep0);
    goto matchedLiteralLoop;
  }
  s.prevWasMatch = 1;
  s.prob = &s.probs->isRep[s.state];
  s.nextMode = kAfterIsRep;
  goto bit;

matchedLiteralLoop:
  while (s.symbol < 0x100) {
    s.counter = s.matchByte >> 7;
    s.matchByte = static_cast<uint8_t>(s.matchByte << 1);
    s.bit = static_cast<int32_t>(
        rc.Bit(s.probsBase + ((1 + s.counter) << 8) + s.symbol));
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
    s.bit = static_cast<int32_t>(rc.Bit(s.probsBase + s.symbol));
    s.symbol = (s.symbol << 1) | s.bit;
    LZMA_NORMALIZE(s.prevWasMatch ? kLiteralAfterMismatchNormalize
                                  : kLiteralNormalize);
  }
literalDone:
  s.prevByte = static_cast<uint8_t>(s.symbol);
  s.prevWasMatch = 0;
writeLiteral:
  if (outLeft == 0) LZMA_STOP(kWriteLiteral);
  w.Put(s.prevByte);
  --outLeft;
  ++s.totalOut;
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
    s.lenNextMode = kMatchLengthDone;
    goto length;
  }
  s.prob = &s.probs->isRepG0[s.state];
  s.nextMode = kAfterRepG0;
  goto bit;

afterRepG0:
  if (s.bit == 0) {
    s.prob = &s.probs->isRep0Long[s.state][s.posState];
    s.nextMode = kAfterRep0Long;
  } else {
    s.prob = &s.probs->isRepG1[s.state];
    s.nextMode = kAfterRepG1;
  }
  goto bit;

afterRep0Long:
  if (s.bit == 0) {
    if (s.totalOut == 0) LZMA_FAIL();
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
  s.prob = &s.probs->isRepG2[s.state];
  s.nextMode = kAfterRepG2;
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
  s.lenNextMode = kRepLengthDone;
length:
  s.prob = &LengthFor(s).choice;
  s.nextMode = kAfterChoice;
  goto bit;

afterChoice:
  if (s.bit == 0) {
    s.len = 0;
    s.probsBase = LengthFor(s).low[s.posState];
    s.bit = 3;
  } else {
    s.prob = &LengthFor(s).choice2;
    s.nextMode = kAfterChoice2;
    goto bit;
  }
  s.treeNextMode = kLengthDone;
  goto tree;

afterChoice2:
  if (s.bit == 0) {
    s.len = 8;
    s.probsBase = LengthFor(s).mid[s.posState];
    s.bit = 3;
  } else {
    s.len = 16;
    s.probsBase = LengthFor(s).high;
    s.bit = 8;
  }
  s.treeNextMode = kLengthDone;

tree:  // `bit` bits over probsBase into symbol
  s.treeIndex = 1;
  s.counter = s.bit;
treeLoop:
  while (s.counter > 0) {
    s.treeIndex = (s.treeIndex << 1) |
                  static_cast<int32_t>(rc.Bit(s.probsBase + s.treeIndex));
    --s.counter;
    LZMA_NORMALIZE(kTreeNormalize);
  }
  s.symbol = s.treeIndex - (1 << s.bit);
  if (s.treeNextMode == kSlotDone) goto slotDone;
  if (s.treeNextMode != kLengthDone) LZMA_FAIL();
  s.len += s.symbol;
  if (s.lenNextMode == kMatchLengthDone) goto matchLengthDone;
  if (s.lenNextMode != kRepLengthDone) LZMA_FAIL();
  s.state = s.state < 7 ? 8 : 11;
  goto copyStart;
treeNormalize:
  LZMA_RESUME_NORMALIZE(kTreeNormalize);
  goto treeLoop;

matchLengthDone:
  s.probsBase = SlotTree(s.probs, static_cast<uint32_t>(s.len));
  s.bit = 6;
  s.treeNextMode = kSlotDone;
  goto tree;

slotDone : {
  uint32_t slot = static_cast<uint32_t>(s.symbol);
  if (slot < 4) goto distanceDone;
  uint32_t bits = (slot >> 1) - 1;
  uint32_t distance = (2 | (slot & 1)) << bits;
  s.treeIndex = 1;
  s.counter = 0;
  if (slot < kEndPosModelIndex) {
    s.symbol = static_cast<int32_t>(distance);
    s.probsBase = s.probs->special + distance - slot;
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
                                    rc.DirectBit());
    --s.counter;
    LZMA_NORMALIZE(kDirectNormalize);
  }
  s.symbol = static_cast<int32_t>(static_cast<uint32_t>(s.symbol) << 4);
  s.probsBase = s.probs->align;
  s.bit = 4;
  s.treeIndex = 1;
  s.counter = 0;
  goto reverseTreeLoop;
directNormalize:
  LZMA_RESUME_NORMALIZE(kDirectNormalize);
  goto directLoop;

reverseTreeLoop:  // bit `counter` of `bit` bits, ORed into symbol
  while (s.counter < s.bit) {
    uint32_t b = rc.Bit(s.probsBase + s.treeIndex);
    s.treeIndex = (s.treeIndex << 1) | static_cast<int32_t>(b);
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
  if (s.rep0 > s.dict.HistoryHeld(s.totalOut)) LZMA_FAIL();
  s.len += 2;
  s.totalOut += static_cast<uint32_t>(s.len);
copy : {
  uint32_t n = static_cast<uint32_t>(s.len) < outLeft
                   ? static_cast<uint32_t>(s.len)
                   : outLeft;
  if (n > 0) {
    w.Copy(s.rep0, n);
    outLeft -= n;
    s.prevByte = w.At(1);
    s.len -= static_cast<int32_t>(n);
  }
  if (s.len > 0) LZMA_STOP(kCopy);
  goto packet;
}

writeShortRep:
  if (outLeft == 0) LZMA_STOP(kWriteShortRep);
  s.prevByte = w.At(s.rep0);
  w.Put(s.prevByte);
  --outLeft;
  ++s.totalOut;
  goto packet;

stop:
  w.Flush();
  s.rc = rc;
  s.dict.pos = w.Pos();
  inRef = in;
  outRef = w.Out();
  return result;

#undef LZMA_FAIL
#undef LZMA_RESUME_NORMALIZE
#undef LZMA_NORMALIZE
#undef LZMA_STOP
}

}  // namespace

void Stream::Reset() {
  Release();
  state_ = DecoderState();
  next_in = nullptr;
  avail_in = 0;
  next_out = nullptr;
  avail_out = 0;
}

void Stream::SetOutputBound(uint32_t maxOutput) {
  state_.outputBound = maxOutput;
}

void Stream::SetAllocator(AllocFunc alloc, void* opaque) {
  state_.alloc = alloc;
  state_.allocOpaque = opaque;
}

// Runs the decoder over the output window in pieces that the dictionary can
// hold, growing it between pieces: the decoder itself never writes past
// dict.pos + its output window + a match copy's spill.
int Stream::Decode() {
  if (state_.len == -1) return kStreamEnd;
  if (state_.mode == kFailed) return kDataError;
  uint8_t* const outEnd = next_out + avail_out;
  const uint8_t* const inEnd = next_in + avail_in;
  for (;;) {
    uint32_t room = static_cast<uint32_t>(outEnd - next_out);
    uint32_t granted = room;
    // dict.size is 0 until the header is read: nothing to hold yet.
    if (state_.dict.size != 0) {
      Dictionary::Growth g = state_.dict.PlanGrowth(room);
      if (g.allocate != 0 && !Resize(state_, state_.dict.buffer,
                                     state_.dict.allocated, g.allocate)) {
        return kMemError;
      }
      granted = g.granted;
    }
    // The machine works on a copy that nothing else can alias, so that
    // bytes it stores leave the record's fields in registers.
    DecoderState work = state_;
    int result = Run(work, next_in, inEnd, next_out, granted);
    state_ = work;
    avail_in = static_cast<uint32_t>(inEnd - next_in);
    avail_out = static_cast<uint32_t>(outEnd - next_out);
    if (result != kOk || state_.len == -1) return result;
    bool pieceFilled = granted < room && avail_out == room - granted;
    bool headerJustRead = state_.mode == kPacket && state_.dict.allocated == 0;
    if (!pieceFilled && !headerJustRead) return kOk;
  }
}

void Stream::Release() {
  Resize(state_, state_.dict.buffer, state_.dict.allocated, 0);
  Resize(state_, state_.probs, state_.probsSize, 0);
}

}  // namespace lzma
