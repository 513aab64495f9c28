// The SHA-1 functions of FIPS 180-1: padding and length, and the portable
// compression function. The compression function that SHA1Update uses is
// picked once per process: x86's SHA extensions where the processor has them
// (sha1_shani.cc), this file's version everywhere else.
#include <cstring>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {

namespace {

// Callers pass 1, 5 or 30. `n` must stay between 1 and 31, since shifting a uint32_t by 32 is
// undefined.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBigEndian(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

CompressFn ChooseCompress() {
  return CpuHasShaNi() ? CompressShaNi : CompressPortable;
}

}  // namespace

void CompressPortable(uint32_t state[5], const uint8_t* blocks,
                      size_t blockCount) {
  // Each pass folds one 64-byte block into `state`. A blockCount of 0 leaves `state` as it was,
  // and SHA1Update relies on that.
  for (; blockCount > 0; --blockCount, blocks += 64) {
    // The message schedule kept as a ring of the last 16 words.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3],
             e = state[4];
    // The schedule word is W[t] = Rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1), read modulo 16.
    // For t = 16 it reads slots 13, 8, 2 and 0. The result overwrites slot 0, which held W[0] and
    // is never read again.
    auto schedule = [&w](int t) {
      uint32_t x =
          w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15];
      return w[t & 15] = Rotl(x, 1);
    };
    auto round = [&](uint32_t f, uint32_t k, uint32_t word) {
      uint32_t temp = Rotl(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = temp;
    };
    int t = 0;
    // The first 16 rounds use the loaded words as they stand. Scheduling starts at t = 16.
    for (; t < 16; ++t) round((b & c) | (~b & d), 0x5A827999, w[t]);
    for (; t < 20; ++t) round((b & c) | (~b & d), 0x5A827999, schedule(t));
    for (; t < 40; ++t) round(b ^ c ^ d, 0x6ED9EBA1, schedule(t));
    for (; t < 60; ++t) {
      round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, schedule(t));
    }
    for (; t < 80; ++t) round(b ^ c ^ d, 0xCA62C1D6, schedule(t));
    // The block's result is added to the chaining values it started from, not stored over them.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

CompressFn& ActiveCompress() {
  // A function-local static is initialised once, even if threads race to the first call. Returning
  // a reference lets tests assign another version.
  static CompressFn chosen = ChooseCompress();
  return chosen;
}

void SHA1Init(Sha1Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->byteCount = 0;
}

void SHA1Transform(uint32_t state[5], const uint8_t block[64]) {
  ActiveCompress()(state, block, 1);
}

void SHA1Update(Sha1Context* context, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // byteCount counts every byte ever given, so its remainder modulo 64 is what still waits in
  // `buffer`. For example, with 70 bytes given so far and 100 more: held is 6, take is 58, the
  // filled buffer is compressed, and of the 42 left none make a full block, so all 42 are
  // buffered.
  size_t held = context->byteCount % 64;
  context->byteCount += length;
  CompressFn compress = ActiveCompress();
  if (held > 0) {
    size_t take = 64 - held;
    if (length < take) {
      std::memcpy(context->buffer + held, bytes, length);
      return;
    }
    std::memcpy(context->buffer + held, bytes, take);
    compress(context->state, context->buffer, 1);
    bytes += take;
    length -= take;
  }
  // Full blocks are compressed straight from the caller's memory, without copying them to
  // `buffer`.
  compress(context->state, bytes, length / 64);
  bytes += length / 64 * 64;
  length %= 64;
  if (length > 0) std::memcpy(context->buffer, bytes, length);
}

void SHA1Final(Sha1Context* context, uint8_t digest[20]) {
  // The count of bits wraps modulo 2^64, which matches the standard's 64-bit length field.
  uint64_t bitCount = context->byteCount * 8;
  size_t held = context->byteCount % 64;
  // A 1 bit, zeros up to 8 bytes before a block's end, the length in bits.
  uint8_t padding[128] = {0x80};
  // The padding ends the message 8 bytes before a block boundary. With held 3, padLength is 53,
  // and 3 + 53 + 8 = 64. With held 56, padLength is 64, which spills into a second block of 128
  // bytes in all. padLength always lies between 1 and 64, so it never overwrites the 0x80 byte and
  // fits in `padding`.
  size_t padLength = (held < 56 ? 56 : 120) - held;
  for (int i = 0; i < 8; ++i) {
    padding[padLength + i] = static_cast<uint8_t>(bitCount >> (56 - 8 * i));
  }
  // bitCount was taken before this call, so the padding's own bytes are not counted. Afterwards
  // the buffer is empty and `state` holds the digest.
  SHA1Update(context, padding, padLength + 8);
  for (int i = 0; i < 5; ++i) StoreBigEndian(digest + 4 * i, context->state[i]);
  // Zeroes the state, buffer and count. The context needs SHA1Init again before reuse.
  std::memset(context, 0, sizeof *context);
}

}  // namespace packshell::sha1
