// Tests of the range decoder on its own: the bounds the fast loop's input
// threshold rests on, and the fast direct bits against the careful ones.

#include "lzma/range_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lzma {
namespace {

// A normalised state: at least 2^24 of range, the code within it.
RangeDecoder RandomState(std::mt19937& rng) {
  RangeDecoder rc;
  rc.range = kTop + static_cast<uint32_t>(rng() % (0xFFFFFFFFu - kTop + 1));
  rc.code = static_cast<uint32_t>(rng() % rc.range);
  return rc;
}

// The extremes of a probability after long runs of one bit value: the fast
// loop counts one input byte per bit because a probability never leaves
// [31, 2017].
TEST(RangeDecoder, ProbabilitiesSettleWithinTheirBounds) {
  struct Case {
    uint32_t bit;  // the value every decode yields
    Probability settled;
  };
  for (const Case& c : {Case{0, 2017}, Case{1, 31}}) {
    Probability p = kProbHalf;
    for (int i = 0; i < 1000; ++i) {
      RangeDecoder rc;
      rc.code = c.bit ? rc.range - 1 : 0;
      ASSERT_EQ(rc.Bit(&p), c.bit);
    }
    EXPECT_EQ(p, c.settled) << "bit " << c.bit;
  }
}

TEST(RangeDecoder, OneByteRenormalisesAfterAnyBit) {
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i) {
    RangeDecoder rc = RandomState(rng);
    Probability p = static_cast<Probability>(31 + rng() % (2017 - 31 + 1));
    rc.Bit(&p);
    if (rc.NeedsByte()) rc.ShiftIn(static_cast<uint8_t>(rng()));
    ASSERT_FALSE(rc.NeedsByte()) << "range " << rc.range;
  }
}

// The branch-free direct bits give the bits, the state and the input taken
// of one DirectBit and one normalisation at a time.
TEST(RangeDecoder, FastDirectBitsMatchTheCarefulOnes) {
  std::mt19937 rng(4);
  for (int i = 0; i < 20000; ++i) {
    RangeDecoder careful = RandomState(rng);
    RangeDecoder fast = careful;
    std::vector<uint8_t> input(8);
    for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    uint32_t count = 1 + rng() % 26;

    uint32_t expected = 0;
    size_t taken = 0;
    for (uint32_t k = 0; k < count; ++k) {
      expected = (expected << 1) | careful.DirectBit();
      if (careful.NeedsByte()) careful.ShiftIn(input[taken++]);
    }
    const uint8_t* in = input.data();
    uint32_t got = fast.FastDirectBits(count, in);
    ASSERT_EQ(got, expected) << "case " << i;
    ASSERT_EQ(in - input.data(), static_cast<ptrdiff_t>(taken));
    ASSERT_TRUE(fast == careful) << "case " << i;
  }
}

}  // namespace
}  // namespace lzma
