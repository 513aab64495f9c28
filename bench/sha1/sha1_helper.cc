// Helper of the sha1 benchmark (sha1_bench.tcl): writes the test bytes and
// times OpenSSL's SHA-1 on a file's bytes held in memory, the anchor of
// `sha1 -string` over a byte array.
//
//   sha1_helper bytes SIZE OUT         SIZE pseudo-random bytes
//   sha1_helper openssl IN REPEATS     best microseconds of SHA1() on IN's
//                                      bytes, then the hex digest
//   sha1_helper kernels SIZE REPEATS   best MB/s of OpenSSL's SHA1() and of
//                                      our SHA-1 functions, alternately, on
//                                      SIZE bytes that stay in the cache
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sha1/sha1_int.h"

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
    double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (us < best) best = us;
  }
  std::printf("%.0f ", best);
  for (unsigned char b : digest) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

// Short runs, many of them: on a shared machine the best of many short runs
// is the one that no other process interrupted.
int TimeKernels(size_t size, int repeats) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(i * 131);
  unsigned char digest[20];
  double bestOpenSsl = 1e300, bestOurs = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = Clock::now();
    SHA1(bytes.data(), size, digest);
    double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (us < bestOpenSsl) bestOpenSsl = us;
    start = Clock::now();
    packshell::sha1::Sha1Context context;
    packshell::sha1::SHA1Init(&context);
    packshell::sha1::SHA1Update(&context, bytes.data(), size);
    packshell::sha1::SHA1Final(&context, digest);
    us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (us < bestOurs) bestOurs = us;
  }
  std::printf("%.0f %.0f\n", size / bestOurs, size / bestOpenSsl);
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
  if (argc == 4 && std::strcmp(argv[1], "kernels") == 0) {
    return TimeKernels(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: sha1_helper bytes SIZE OUT | openssl IN REPEATS | "
               "kernels SIZE REPEATS\n");
  return 2;
}
