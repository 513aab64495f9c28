// Tests of the digest text in every base and of the bytes a string value is
// digested as.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {
namespace {

// The digest of "abc".
const uint8_t kAbc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                          0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                          0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

TEST(DigestTextTest, EveryBaseOfTheDigestOfAbc) {
  struct Case {
    int log2base;
    const char* text;
  } const cases[] = {
      // Computed with Python from hashlib's digest.
      {1,
       "10101001100110010011111000110110010001110000011010000001011010101011"
       "10100011111000100101011100010111100001010000110000100110110010011100"
       "110100001101100010011101"},
      {2,
       "22212121033203121013001220011222232203320211130113201100300212302130"
       "310031202131"},
      {3, "124631174331070150055256437045342741206046623464154235"},
      {4, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {5, "l6cjsdi70q0mlehu4longk62died1m4t"},
      {6, "aCpfzp71E5GKzUBsnxgMCOsQdyt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestText(kAbc, c.log2base), c.text) << c.log2base;
  }
}

TEST(DigestTextTest, AllOnesUseTheLastDigitAndLeadingZeroBitsLimitTheFirst) {
  uint8_t ones[20];
  std::memset(ones, 0xFF, sizeof ones);
  // Two zero bits in front in base 8 and 64: the first digit is below 2
  // and 16.
  EXPECT_EQ(DigestText(ones, 3), "1" + std::string(53, '7'));
  EXPECT_EQ(DigestText(ones, 6), "f" + std::string(26, ','));
  EXPECT_EQ(DigestText(ones, 5), std::string(32, 'v'));
}

std::string DigestOfStandardUtf8(const std::string& internal,
                                 uint64_t* fed = nullptr) {
  Sha1Context context;
  SHA1Init(&context);
  uint64_t n =
      UpdateWithStandardUtf8(&context, internal.data(), internal.size());
  if (fed) *fed = n;
  uint8_t digest[20];
  SHA1Final(&context, digest);
  return DigestText(digest, 4);
}

std::string DigestOfBytes(const std::string& bytes) {
  uint8_t digest[20];
  SHA1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  return DigestText(digest, 4);
}

TEST(StandardUtf8Test, InternalFormsBecomeStandardUtf8AndTheRestStays) {
  using namespace std::string_literals;
  struct Case {
    std::string internal;
    std::string standard;
  } const cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\xC0\x80"s
       "b",
       "a\0b"s},
      {"\xC0\x80\xC0\x80"s, "\0\0"s},
      // A surrogate pair for U+1F600, and the highest one, U+10FFFF.
      {"x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y"},
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // Lone or reversed surrogates, and other ED sequences, stay.
      {"\xED\xA0\xBD", "\xED\xA0\xBD"},
      {"\xED\xB8\x80\xED\xA0\xBD", "\xED\xB8\x80\xED\xA0\xBD"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xED\xA0\xBD\xED\xB8", "\xED\xA0\xBD\xED\xB8"},
      // C0 without 80, and C0 at the end, stay.
      {"\xC0\x81\xC0", "\xC0\x81\xC0"},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    uint64_t fed;
    EXPECT_EQ(DigestOfStandardUtf8(c.internal, &fed), DigestOfBytes(c.standard))
        << testing::PrintToString(c.internal);
    EXPECT_EQ(fed, c.standard.size());
  }
}

}  // namespace
}  // namespace packshell::sha1
