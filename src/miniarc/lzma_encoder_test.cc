// The LZMA member encoder against the runtime's own decoder: what it writes
// must decode to the input however the output is divided, and carry the
// five-byte header the decoder expects.
#include "miniarc/lzma_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lzma/lzma_decode.h"

namespace miniarc {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives all input at once with finish set on every call. Output drains through an `outPiece`-byte
// buffer, so small pieces split the header across calls. Any result other than LZMA_OK or
// LZMA_STREAM_END ends the loop.
Bytes Encode(const Bytes& input, uint32_t preset, size_t outPiece) {
  LzmaMemberEncoder encoder;
  EXPECT_EQ(encoder.Start(input.size(), preset), LZMA_OK);
  Bytes out;
  const uint8_t* in = input.data();
  size_t inSize = input.size();
  std::vector<uint8_t> piece(outPiece);
  for (;;) {
    size_t written = 0;
    lzma_ret result =
        encoder.Code(&in, &inSize, piece.data(), piece.size(), &written, true);
    // Taken before the result is checked, because the call that ends the stream may still produce
    // bytes.
    out.insert(out.end(), piece.begin(), piece.begin() + written);
    if (result == LZMA_STREAM_END) break;
    EXPECT_EQ(result, LZMA_OK);
    if (result != LZMA_OK) break;
  }
  return out;
}

Bytes Decode(const Bytes& stream, size_t size) {
  lzma::Stream s;
  // One spare byte lets surplus decoded output show up as a length mismatch instead of being cut
  // off.
  Bytes out(size + 1);
  s.next_in = stream.data();
  s.avail_in = static_cast<uint32_t>(stream.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  int result = s.Decode();
  out.erase(out.begin() + (s.next_out - out.data()), out.end());
  EXPECT_EQ(result, lzma::kOk);
  return out;
}

Bytes Text(size_t size) {
  std::mt19937 rng(7);
  static const char* const kWords[] = {"member ", "archive ", "the ",
                                       "wrapped ", "runtime\n"};
  std::string text;
  while (text.size() < size) text += kWords[rng() % 5];
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

uint32_t HeaderDictionary(const Bytes& stream) {
  uint32_t size;
  std::memcpy(&size, stream.data() + 1, 4);  // little-endian host
  return size;
}

TEST(LzmaMemberEncoder, DecodesToTheInputWhateverTheOutputPieces) {
  // Size 0 checks that an empty member still gets its header and end marker.
  const size_t sizes[] = {0, 1, 1000, 300000};
  // Pieces of 1 and 7 bytes make the cut size field span several Code calls.
  const size_t pieces[] = {1, 7, 65536};
  for (size_t size : sizes) {
    Bytes input = Text(size);
    for (size_t piece : pieces) {
      Bytes stream = Encode(input, 6, piece);
      ASSERT_GE(stream.size(), 5u);
      // The properties byte is (pb * 5 + lp) * 9 + lc = (2 * 5 + 0) * 9 + 3 = 93.
      EXPECT_EQ(stream[0], 0x5d) << "lc=3 lp=0 pb=2";
      EXPECT_EQ(Decode(stream, size), input) << size << " in " << piece;
    }
  }
}

TEST(LzmaMemberEncoder, TheHeaderHasNoSizeField) {
  // After the dictionary size comes the range coder, whose first byte is 0.
  Bytes stream = Encode(Text(5000), 6, 65536);
  EXPECT_EQ(stream[5], 0);
  // At 5000 bytes, 4096 is too small, so DictionaryFor doubles once to 8192.
  EXPECT_EQ(HeaderDictionary(stream), 8192u);
}

// The rows trace the rule: 4096 fits exactly, 4097 doubles once, 1000000 stops at 1 MiB, and 100
// MiB is capped at the 8 MiB preset. A 1024-byte preset still gives the 4096 minimum.
TEST(LzmaMemberEncoder, DictionaryFollowsTheMemberSize) {
  const struct {
    uint64_t memberSize;
    uint32_t preset;
    uint32_t expected;
  } cases[] = {
      {0, 8u << 20, 4096},
      {4096, 8u << 20, 4096},
      {4097, 8u << 20, 8192},
      {1000000, 8u << 20, 1u << 20},
      {100u << 20, 8u << 20, 8u << 20},
      {5000, 1024, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LzmaMemberEncoder::DictionaryFor(c.memberSize, c.preset),
              c.expected)
        << c.memberSize;
  }
}

}  // namespace
}  // namespace miniarc
