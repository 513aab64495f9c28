// libFuzzer target for what the sha1 command takes from scripts. Each input
// is used three ways:
//  - as Tcl's internal UTF-8: the bytes digested must be those of a plain
//    re-encoding written here independently (C0 80 to a NUL, a surrogate
//    pair to its 4-byte form, all else unchanged);
//  - as a descriptor name: the slot found must be the one whose name
//    ("sha1" and its number) the input spells exactly, for a table of 40
//    slots with every third one released;
//  - as a message: digested whole on the portable compression function, and
//    in a division drawn from the input on each compression function the
//    processor runs; all digests must agree.
//
// Run: make fuzz, then
//   build-fuzz/fuzz/sha1/sha1_fuzz -max_len=4096 fuzz/sha1/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sha1/sha1_int.h"

namespace {

using namespace packshell::sha1;

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "sha1_fuzz: %s\n", why);
  __builtin_trap();
}

std::string Reencode(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n;) {
    if (i + 1 < n && p[i] == 0xC0 && p[i + 1] == 0x80) {
      out += '\0';
      i += 2;
      continue;
    }
    if (i + 5 < n && p[i] == 0xED && p[i + 1] >= 0xA0 && p[i + 1] <= 0xAF &&
        p[i + 2] >= 0x80 && p[i + 2] <= 0xBF && p[i + 3] == 0xED &&
        p[i + 4] >= 0xB0 && p[i + 4] <= 0xBF && p[i + 5] >= 0x80 &&
        p[i + 5] <= 0xBF) {
      // Decode both surrogates as 3-byte UTF-8, then combine.
      unsigned hi = ((p[i] & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) |
                    (p[i + 2] & 0x3Fu);
      unsigned lo = ((p[i + 3] & 0x0Fu) << 12) | ((p[i + 4] & 0x3Fu) << 6) |
                    (p[i + 5] & 0x3Fu);
      unsigned c = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
      i += 6;
      continue;
    }
    out += static_cast<char>(p[i++]);
  }
  return out;
}

std::string Finish(Sha1Context* context) {
  uint8_t digest[20];
  SHA1Final(context, digest);
  return std::string(reinterpret_cast<char*>(digest), 20);
}

std::string DigestWhole(const void* data, size_t n) {
  Sha1Context context;
  SHA1Init(&context);
  SHA1Update(&context, data, n);
  return Finish(&context);
}

void CheckUtf8(const uint8_t* data, size_t size) {
  std::string expected = Reencode(data, size);
  Sha1Context context;
  SHA1Init(&context);
  uint64_t fed = UpdateWithStandardUtf8(
      &context, reinterpret_cast<const char*>(data), size);
  if (fed != expected.size()) Fail("UTF-8 byte count differs");
  if (Finish(&context) != DigestWhole(expected.data(), expected.size())) {
    Fail("UTF-8 digest differs");
  }
}

void CheckDescriptor(const uint8_t* data, size_t size) {
  static ContextTable* table = [] {
    auto* t = new ContextTable;
    for (int i = 1; i < 40; ++i) t->Acquire();
    for (int i = 3; i < 40; i += 3) t->Release(i);
    return t;
  }();
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.c_str();  // up to the first NUL, as Tcl_GetString's C string
  int got = table->Lookup(name.c_str());
  // Only the very names -init writes are descriptors: compare with each.
  int expected = -1;
  for (int slot = 1; slot < 40; ++slot) {
    if (slot % 3 != 0 && name == "sha1" + std::to_string(slot)) {
      expected = slot;
    }
  }
  if (got != expected) Fail("descriptor lookup differs from the names written");
}

void CheckDivisions(const uint8_t* data, size_t size) {
  CompressFn saved = ActiveCompress();
  ActiveCompress() = CompressPortable;
  std::string whole = DigestWhole(data, size);
  CompressFn versions[] = {CompressPortable, CompressShaNi};
  for (CompressFn version : versions) {
    if (version == CompressShaNi && !CpuHasShaNi()) continue;
    ActiveCompress() = version;
    Sha1Context context;
    SHA1Init(&context);
    uint32_t x = 2166136261u;
    for (size_t i = 0; i < size; ++i) x = (x ^ data[i]) * 16777619u;
    for (size_t at = 0; at < size;) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      size_t piece = x % 4 == 0 ? 0 : x % (size - at + 1);
      if (x % 7 == 0) piece = x % 130;
      if (piece > size - at) piece = size - at;
      SHA1Update(&context, data + at, piece);
      at += piece;
    }
    if (Finish(&context) != whole) Fail("division digest differs");
  }
  ActiveCompress() = saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckUtf8(data, size);
  CheckDescriptor(data, size);
  CheckDivisions(data, size);
  return 0;
}
