// The SHA-1 compression function on x86's SHA extensions, and the cpuid test
// that decides whether this processor may run it. Only this function is
// compiled for those instructions (by its target attribute), so nothing else
// in the executable can come to depend on them.
#include "sha1/sha1_int.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace packshell::sha1 {

#if defined(__x86_64__) || defined(__i386__)

bool CpuHasShaNi() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  bool ssse3 = ecx & (1u << 9);
  bool sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The 80 rounds go four at a time, as sha1rnds4 does them. Group g (0 to 19)
// uses the message words held in msg[g % 4]; while it runs, the schedule
// instructions prepare the words of the groups after it: sha1msg2 finishes
// those of group g+1, an xor adds to those of group g+2, sha1msg1 starts those
// of group g+3. E alternates between two registers: sha1nexte derives this
// group's E from the A of four rounds earlier, kept in the other register.
__attribute__((target("sha,ssse3,sse4.1"))) void CompressShaNi(
    uint32_t state[5], const uint8_t* blocks, size_t blockCount) {
  // Reverses the 16 bytes: big-endian words, word 0 in the highest lane.
  const __m128i byteSwap =
      _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i m0, m1, m2, m3;

#define LOAD(m, i)                                                     \
  m = _mm_shuffle_epi8(                                                \
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks) + (i)), \
      byteSwap)
#define ROUNDS(eThis, eNext, m, f)       \
  eThis = _mm_sha1nexte_epu32(eThis, m); \
  eNext = abcd;                          \
  abcd = _mm_sha1rnds4_epu32(abcd, eThis, f)
#define MSG2(mNext, m) mNext = _mm_sha1msg2_epu32(mNext, m)
#define XOR(mAfterNext, m) mAfterNext = _mm_xor_si128(mAfterNext, m)
#define MSG1(mPrevious, m) mPrevious = _mm_sha1msg1_epu32(mPrevious, m)
// A group in the middle: rounds and all three schedule steps.
#define GROUP(eThis, eNext, mThis, mNext, mAfterNext, mPrevious, f) \
  ROUNDS(eThis, eNext, mThis, f);                                   \
  MSG2(mNext, mThis);                                               \
  XOR(mAfterNext, mThis);                                           \
  MSG1(mPrevious, mThis)

  for (; blockCount > 0; --blockCount, blocks += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;

    // Group 0: E is added in directly, there being no earlier A.
    LOAD(m0, 0);
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    LOAD(m1, 1);
    ROUNDS(e1, e0, m1, 0);
    MSG1(m0, m1);
    LOAD(m2, 2);
    ROUNDS(e0, e1, m2, 0);
    XOR(m0, m2);
    MSG1(m1, m2);
    LOAD(m3, 3);
    GROUP(e1, e0, m3, m0, m1, m2, 0);  // 3
    GROUP(e0, e1, m0, m1, m2, m3, 0);  // 4
    GROUP(e1, e0, m1, m2, m3, m0, 1);  // 5
    GROUP(e0, e1, m2, m3, m0, m1, 1);
    GROUP(e1, e0, m3, m0, m1, m2, 1);
    GROUP(e0, e1, m0, m1, m2, m3, 1);
    GROUP(e1, e0, m1, m2, m3, m0, 1);
    GROUP(e0, e1, m2, m3, m0, m1, 2);  // 10
    GROUP(e1, e0, m3, m0, m1, m2, 2);
    GROUP(e0, e1, m0, m1, m2, m3, 2);
    GROUP(e1, e0, m1, m2, m3, m0, 2);
    GROUP(e0, e1, m2, m3, m0, m1, 2);
    GROUP(e1, e0, m3, m0, m1, m2, 3);  // 15
    GROUP(e0, e1, m0, m1, m2, m3, 3);  // 16: the last words to start
    ROUNDS(e1, e0, m1, 3);             // 17
    MSG2(m2, m1);
    XOR(m3, m1);
    ROUNDS(e0, e1, m2, 3);  // 18
    MSG2(m3, m2);
    ROUNDS(e1, e0, m3, 3);  // 19

    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }

#undef GROUP
#undef MSG1
#undef XOR
#undef MSG2
#undef ROUNDS
#undef LOAD

  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#else

bool CpuHasShaNi() { return false; }

// Never called: CpuHasShaNi() says no.
void CompressShaNi(uint32_t state[5], const uint8_t* blocks,
                   size_t blockCount) {
  CompressPortable(state, blocks, blockCount);
}

#endif

}  // namespace packshell::sha1
