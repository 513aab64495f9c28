// Tests of the SHA-1 functions, run once on each compression function this
// processor can execute: the standard's vectors, every message length from 0
// to 300 bytes against OpenSSL's digest, and divisions of each message into
// updates of every kind. The SHA extension version is skipped on processors
// without them.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes two lowercase digits per byte, high nibble first, in the form the expected digests use.
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Our digest of `message` fed in pieces of the given lengths (the rest, if
// any, in a last piece).
std::string Digest(const Bytes& message, const std::vector<size_t>& pieces) {
  Sha1Context context;
  SHA1Init(&context);
  size_t at = 0;
  for (size_t piece : pieces) {
    SHA1Update(&context, message.data() + at, piece);
    at += piece;
  }
  // With no pieces this is a single update of the whole message. When the pieces cover the
  // message, it is an update of zero bytes, which must leave the digest unchanged.
  SHA1Update(&context, message.data() + at, message.size() - at);
  uint8_t digest[20];
  SHA1Final(&context, digest);
  return Hex(digest, 20);
}

std::string OpenSslDigest(const Bytes& message) {
  uint8_t digest[20];
  SHA1(message.data(), message.size(), digest);
  return Hex(digest, 20);
}

Bytes RandomBytes(size_t length, uint32_t seed) {
  // Seeding with a fixed value gives the same message for a given length on every run.
  std::mt19937 rng(seed);
  Bytes bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Version {
  const char* name;
  CompressFn compress;
};

class Sha1Test : public ::testing::TestWithParam<Version> {
 protected:
  void SetUp() override {
    // Skipping here leaves saved_ null, so TearDown restores nothing.
    if (GetParam().compress == CompressShaNi && !CpuHasShaNi()) {
      GTEST_SKIP() << "this processor has no SHA extensions";
    }
    saved_ = ActiveCompress();
    // Assigns through the returned reference, so SHA1Update and SHA1Transform run this version
    // until TearDown puts the saved one back.
    ActiveCompress() = GetParam().compress;
  }
  void TearDown() override {
    if (saved_) ActiveCompress() = saved_;
  }

 private:
  CompressFn saved_ = nullptr;
};

TEST_P(Sha1Test, StandardVectorsOneShotAndInEveryTwoPieceDivision) {
  struct Case {
    std::string message;
    const char* digest;
  } const cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
  };
  for (const Case& c : cases) {
    Bytes message = Text(c.message);
    EXPECT_EQ(Digest(message, {}), c.digest) << c.message;
    // Split 0 and split message.size() give an empty first or an empty last update.
    for (size_t split = 0; split <= message.size(); ++split) {
      EXPECT_EQ(Digest(message, {split}), c.digest) << split;
    }
  }
}

TEST_P(Sha1Test, AMillionAsInOneUpdateAndInOddPieces) {
  Bytes message(1000000, 'a');
  const char* expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
  EXPECT_EQ(Digest(message, {}), expected);
  std::vector<size_t> pieces;
  // Piece sizes run 1, 2, up to 997, then start again at 1. One cycle sums to 497503 bytes. So the
  // pieces make two full cycles and then 1 to 99, and Digest feeds the last 44 bytes in its final
  // update.
  for (size_t at = 0, n = 1; at + n <= message.size();
       at += n, n = n % 997 + 1) {
    pieces.push_back(n);
  }
  EXPECT_EQ(Digest(message, pieces), expected);
}

TEST_P(Sha1Test, EveryLengthUpTo300AgreesWithOpenSsl) {
  for (size_t length = 0; length <= 300; ++length) {
    Bytes message = RandomBytes(length, static_cast<uint32_t>(length));
    EXPECT_EQ(Digest(message, {}), OpenSslDigest(message)) << length;
  }
}

TEST_P(Sha1Test, EveryLengthUpTo300InEveryTwoPieceDivision) {
  for (size_t length = 0; length <= 300; ++length) {
    // Adding 1000 keeps these seeds apart from the previous test's seeds of 0 to 300, so the
    // messages differ.
    Bytes message = RandomBytes(length, static_cast<uint32_t>(length) + 1000);
    std::string expected = OpenSslDigest(message);
    for (size_t split = 0; split <= length; ++split) {
      // ASSERT stops at the first mismatch instead of reporting thousands of them.
      ASSERT_EQ(Digest(message, {split}), expected) << length << " " << split;
    }
  }
}

TEST_P(Sha1Test, EveryLengthUpTo300InEqualPiecesOfEverySize) {
  for (size_t length = 0; length <= 300; ++length) {
    Bytes message = RandomBytes(length, static_cast<uint32_t>(length) + 2000);
    std::string expected = OpenSslDigest(message);
    for (size_t piece = 1; piece <= length; ++piece) {
      // Makes length / piece equal pieces, and Digest feeds the remainder. For example, length 10
      // with piece 3 gives three pieces of 3 and a last update of 1.
      std::vector<size_t> pieces(length / piece, piece);
      ASSERT_EQ(Digest(message, pieces), expected) << length << " " << piece;
    }
  }
}

TEST_P(Sha1Test, EveryLengthUpTo300InRandomDivisionsWithEmptyPieces) {
  std::mt19937 rng(7);
  for (size_t length = 0; length <= 300; ++length) {
    Bytes message = RandomBytes(length, static_cast<uint32_t>(length) + 3000);
    std::string expected = OpenSslDigest(message);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<size_t> pieces;
      for (size_t at = 0; at < length;) {
        // One draw in four makes an empty piece. Other pieces are 1 to length - at, so they never
        // pass the end, and the final update in Digest is empty.
        size_t piece = rng() % 4 == 0 ? 0 : 1 + rng() % (length - at);
        pieces.push_back(piece);
        at += piece;
      }
      ASSERT_EQ(Digest(message, pieces), expected) << length << " " << trial;
    }
  }
}

TEST_P(Sha1Test, FinalClearsTheWholeContext) {
  Sha1Context context;
  SHA1Init(&context);
  SHA1Update(&context, "abcdefg", 7);
  uint8_t digest[20];
  SHA1Final(&context, digest);
  Sha1Context zero;
  std::memset(&zero, 0, sizeof zero);
  // Compares every byte of the context, buffer included, against an all-zero one.
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
}

TEST_P(Sha1Test, TransformIsTheStandardsCompressionOfOneBlock) {
  // "abc" padded by hand to one block: its digest is the chaining values
  // after one compression from the initial values.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  // The last byte holds the message length in bits, 3 × 8 = 24. The 0x80 after "abc" is the
  // padding bit, and all other bytes are zero.
  block[63] = 24;
  Sha1Context context;
  SHA1Init(&context);
  // SHA1Transform goes through ActiveCompress, so this checks the version that SetUp assigned.
  SHA1Transform(context.state, block);
  const uint32_t expected[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c,
                                0x9cd0d89d};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(context.state[i], expected[i]) << i;
}

// The name generator makes each test's suffix "Portable" or "ShaNi".
INSTANTIATE_TEST_SUITE_P(Versions, Sha1Test,
                         ::testing::Values(Version{"Portable",
                                                   CompressPortable},
                                           Version{"ShaNi", CompressShaNi}),
                         [](const auto& info) { return info.param.name; });

// The two compression functions on the same random chaining values and runs
// of blocks, so that a difference shows even where no vector reaches.
TEST(CompressTest, ShaNiAgreesWithPortableFromAnyStateOverManyBlocks) {
  if (!CpuHasShaNi()) GTEST_SKIP() << "this processor has no SHA extensions";
  std::mt19937 rng(11);
  // Zero blocks checks that both versions leave the state alone. Up to 9 blocks checks how each
  // carries the chaining values from block to block.
  for (size_t blockCount = 0; blockCount <= 9; ++blockCount) {
    for (int trial = 0; trial < 50; ++trial) {
      Bytes blocks = RandomBytes(64 * blockCount, rng());
      uint32_t portable[5], shaNi[5];
      // Random chaining values, unlike the fixed initial ones, reach states that no message from
      // SHA1Init does.
      for (int i = 0; i < 5; ++i) portable[i] = shaNi[i] = rng();
      CompressPortable(portable, blocks.data(), blockCount);
      CompressShaNi(shaNi, blocks.data(), blockCount);
      ASSERT_EQ(std::memcmp(portable, shaNi, sizeof portable), 0)
          << blockCount << " " << trial;
    }
  }
}

TEST(CompressTest, TheChosenVersionIsTheFastestThisProcessorRuns) {
  // This holds only while every Sha1Test has restored the version it saved.
  EXPECT_EQ(ActiveCompress(), CpuHasShaNi() ? CompressShaNi : CompressPortable);
}

}  // namespace
}  // namespace packshell::sha1
