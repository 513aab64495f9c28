// The two conversions at the edges of the sha1 command: the bytes a Tcl
// value is digested as, and the digest written as text in base 2 to 64.
#include <cstring>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {

const char itoa64f[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_,";

std::string DigestText(const uint8_t digest[20], int log2base) {
  const int kBits = 160;
  int pad = (log2base - kBits % log2base) % log2base;
  std::string text;
  text.reserve((kBits + pad) / log2base);
  // Bit i of the padded string, counted from its front.
  auto bit = [&](int i) {
    i -= pad;
    return i < 0 ? 0 : (digest[i / 8] >> (7 - i % 8)) & 1;
  };
  for (int start = 0; start < kBits + pad; start += log2base) {
    int value = 0;
    for (int i = start; i < start + log2base; ++i) value = value * 2 + bit(i);
    text += itoa64f[value];
  }
  return text;
}

namespace {

// Whether `p`, with at least 6 bytes, starts with a high surrogate followed
// by a low one, each in Tcl's 3-byte form: ED A0-AF xx, ED B0-BF xx.
bool IsSurrogatePair(const uint8_t* p) {
  return p[0] == 0xED && (p[1] & 0xF0) == 0xA0 && (p[2] & 0xC0) == 0x80 &&
         p[3] == 0xED && (p[4] & 0xF0) == 0xB0 && (p[5] & 0xC0) == 0x80;
}

}  // namespace

uint64_t UpdateWithStandardUtf8(Sha1Context* context, const char* utf,
                                size_t length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(utf);
  const uint8_t* end = p + length;
  uint64_t fed = 0;
  // Runs without C0 or ED go to the digest as they stand; only at those two
  // lead bytes can the internal form differ from standard UTF-8.
  while (p < end) {
    const uint8_t* run = p;
    while (p < end && *p != 0xC0 && *p != 0xED) ++p;
    SHA1Update(context, run, static_cast<size_t>(p - run));
    fed += static_cast<uint64_t>(p - run);
    if (p == end) break;
    if (p[0] == 0xC0 && end - p >= 2 && p[1] == 0x80) {
      const uint8_t nul = 0;
      SHA1Update(context, &nul, 1);
      fed += 1;
      p += 2;
    } else if (p[0] == 0xED && end - p >= 6 && IsSurrogatePair(p)) {
      uint32_t high = ((p[1] & 0x0Fu) << 6) | (p[2] & 0x3Fu);
      uint32_t low = ((p[4] & 0x0Fu) << 6) | (p[5] & 0x3Fu);
      uint32_t code = 0x10000 + (high << 10) + low;
      const uint8_t encoded[4] = {
          static_cast<uint8_t>(0xF0 | (code >> 18)),
          static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F)),
          static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F)),
          static_cast<uint8_t>(0x80 | (code & 0x3F))};
      SHA1Update(context, encoded, 4);
      fed += 4;
      p += 6;
    } else {
      SHA1Update(context, p, 1);
      fed += 1;
      p += 1;
    }
  }
  return fed;
}

uint64_t UpdateWithValue(Sha1Context* context, Tcl_Obj* value) {
  // A pure byte array (no string form) is binary data: digest its bytes, and
  // do not make the string form, which for large data would double it.
  // Tcl's type records are process-wide and never change; the static is
  // made once, whichever thread asks first.
  static const Tcl_ObjType* const byteArrayType = Tcl_GetObjType("bytearray");
  if (value->typePtr == byteArrayType && value->bytes == nullptr) {
    int length;
    unsigned char* bytes = Tcl_GetByteArrayFromObj(value, &length);
    SHA1Update(context, bytes, static_cast<size_t>(length));
    return static_cast<uint64_t>(length);
  }
  int length;
  const char* utf = Tcl_GetStringFromObj(value, &length);
  return UpdateWithStandardUtf8(context, utf, static_cast<size_t>(length));
}

}  // namespace packshell::sha1
