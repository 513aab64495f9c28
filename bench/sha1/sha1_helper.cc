// Helper of the sha1 benchmark (sha1_bench.tcl): writes the test bytes and
// times OpenSSL's SHA-1 on a file's bytes held in memory, the anchor of
// `sha1 -string` over a byte array.
//
//   sha1_helper bytes SIZE OUT         SIZE pseudo-random bytes
//   sha1_helper openssl IN REPEATS     best microseconds of SHA1() on IN's
//                                      bytes, then the hex digest
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int WriteBytes(size_t size, const char* path) {
  std::string bytes(size, '\0');
  // xorshift64*: deterministic, so every run measures the same bytes.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    uint64_t x = state * 0x2545F4914F6CDD1Dull;
    std::memcpy(&bytes[i], &x, size - i < 8 ? size - i : 8);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}

int TimeOpenSsl(const char* path, int repeats) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  unsigned char digest[20];
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = Clock::now();
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         digest);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start)
                    .count();
    if (us < best) best = us;
  }
  std::printf("%.0f ", best);
  for (unsigned char b : digest) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "bytes") == 0) {
    return WriteBytes(std::strtoull(argv[2], nullptr, 10), argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "openssl") == 0) {
    return TimeOpenSsl(argv[2], std::atoi(argv[3]));
  }
  std::fprintf(stderr, "usage: sha1_helper bytes SIZE OUT | openssl IN REPEATS\n");
  return 2;
}
