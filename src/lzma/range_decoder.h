// The LZMA decoder's range decoder: the arithmetic that turns compressed
// bytes into bits under adaptive probabilities. Everything is inline: the
// decoder keeps a copy of the record in locals, and the compiler must be able
// to hold `range` and `code` in registers through the hot loops.
#pragma once

#include <cstdint>

namespace lzma {

// A probability, in units of 2^-11, that the next bit is 0.
using Probability = uint16_t;

inline constexpr int kProbBits = 11;
inline constexpr uint32_t kProbOne = 1u << kProbBits;
inline constexpr Probability kProbHalf = kProbOne / 2;  // every model starts so
inline constexpr int kMoveBits = 5;
// Below this, the range takes one more input byte.
inline constexpr uint32_t kTop = 1u << 24;

// The range decoder's state. The five bytes that start a stream go in through
// StartByte; after each bit the caller normalises (NeedsByte, ShiftIn),
// either carefully, stopping when the input is out, or with the Fast* calls,
// whose input is known to hold every byte they may take.
struct RangeDecoder {
  uint32_t range = 0xFFFFFFFF;
  uint32_t code = 0;

  bool operator==(const RangeDecoder&) const = default;

  // One of the five bytes before the first bit; the range stays full.
  void StartByte(uint8_t b) { code = (code << 8) | b; }

  bool NeedsByte() const { return range < kTop; }

  void ShiftIn(uint8_t b) {
    range <<= 8;
    code = (code << 8) | b;
  }

  // One bit with probability *p, adapting *p. Normalisation is left to the
  // caller because the careful path may have to stop before it.
  uint32_t Bit(Probability* p) {
    uint32_t prob = *p;
    uint32_t bound = (range >> kProbBits) * prob;
    if (code < bound) {
      range = bound;
      *p = static_cast<Probability>(prob + ((kProbOne - prob) >> kMoveBits));
      return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<Probability>(prob - (prob >> kMoveBits));
    return 1;
  }

  // One bit of even odds, without a model (a distance's direct bits).
  uint32_t DirectBit() {
    range >>= 1;
    if (code >= range) {
      code -= range;
      return 1;
    }
    return 0;
  }

  // The same as Bit and DirectBit followed by the normalisation, for input
  // that holds the byte.
  uint32_t FastBit(Probability* p, const uint8_t*& in) {
    uint32_t bit = Bit(p);
    if (NeedsByte()) ShiftIn(*in++);
    return bit;
  }

  // `count` direct bits, most significant first. Without a branch on the
  // bit: code - range is negative exactly when the bit is 0, and range < 2^31
  // after the shift.
  uint32_t FastDirectBits(uint32_t count, const uint8_t*& in) {
    uint32_t bits = 0;
    for (uint32_t i = count; i > 0; --i) {
      range >>= 1;
      code -= range;
      uint32_t zero = 0 - (code >> 31);
      code += range & zero;
      bits = (bits << 1) + (zero + 1);
      if (NeedsByte()) ShiftIn(*in++);
    }
    return bits;
  }

  // A value of `bits` bits from the tree at `probs`, most significant bit
  // first; the tree's nodes are probs[1] to probs[2^bits - 1].
  uint32_t FastTree(Probability* probs, int bits, const uint8_t*& in) {
    uint32_t index = 1;
    for (int i = 0; i < bits; ++i) {
      index = (index << 1) | FastBit(probs + index, in);
    }
    return index - (1u << bits);
  }

  // The same tree read least significant bit first.
  uint32_t FastReverseTree(Probability* probs, int bits, const uint8_t*& in) {
    uint32_t index = 1;
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
      uint32_t bit = FastBit(probs + index, in);
      index = (index << 1) | bit;
      result |= bit << i;
    }
    return result;
  }
};

// The fast loop decodes whole packets without looking at the input's end. A
// packet decodes at most 48 bits (a match: is-match, is-rep, 10 length bits,
// 6 slot bits, 26 direct and 4 align bits), and every bit takes at most one
// normalisation byte: probabilities stay within [31, 2017], so a bit leaves at
// least (2^24 >> 11) * 31 > 2^16 of range and one shift restores 2^24.
inline constexpr uint32_t kFastInput = 48;

}  // namespace lzma
