// libFuzzer target for the LZMA decoder. Each input is a member's LZMA data,
// at most 4 KiB, of which at most 16 KiB of output is decoded.
// It is decoded in one call and again in a division of input and output
// windows drawn from the input's hash: both must give the same result and
// the same bytes. Where liblzma's raw LZMA1 decoder accepts the stream, our
// output must agree with its output.
//
// Run: make fuzz, then
//   build-fuzz/fuzz/lzma/lzma_fuzz -max_len=4096 -timeout=10 \
//       fuzz/lzma/corpus

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/xorshift.h"
#include "lzma/lzma_decode.h"

namespace {

// Output taken per input; also the output bound, as a member channel would
// state it, so the dictionary stays at 16 KiB or less. Each input is decoded
// three or four times, once a byte per call, so its cost grows with its
// output: with 128 KiB the target ran 140-190 inputs a second.
constexpr uint32_t kMaxOutput = 1u << 14;

// Properties with lc + lp above this are not fuzzed. Every decode sets up
// 768 << (lc + lp) probabilities, one instrumented loop iteration each, and
// that loop took most of the time (perf: the loop, then page faults for
// the tables). 20,000 inputs from a fixed seed took 18 CPU seconds with
// lc + lp <= 8, 13 with <= 6. The decoder's unit tests decode a stream
// under every properties byte, 224 (lc 8, lp 4) included.
constexpr uint32_t kMaxLcPlusLp = 6;

// Longer inputs are not decoded, so that the cost of one input stays bounded
// whatever the fuzzer is told; 4 KiB of input is enough to reach the output
// bound, and `make fuzz-run` gives -max_len=4096 as well.
constexpr size_t kMaxInput = 4096;

enum class Result { kFailed, kEnd, kStopped };

struct Outcome {
  Result result;
  // For kFailed: after a whole decode nothing; after a divided one, the
  // bytes of the calls before the failing one.
  std::vector<uint8_t> output;
  uint32_t dictSize;
};

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "lzma_fuzz: %s\n", why);
  __builtin_trap();
}

uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

Outcome DecodeWhole(const uint8_t* data, size_t size) {
  lzma::Stream strm;
  strm.SetOutputBound(kMaxOutput);
  Outcome o{Result::kStopped, std::vector<uint8_t>(kMaxOutput), 0};
  strm.next_in = data;
  strm.avail_in = static_cast<uint32_t>(size);
  strm.next_out = o.output.data();
  strm.avail_out = kMaxOutput;
  int r = strm.Decode();
  if (r == -1) {
    o.result = Result::kFailed;
    o.output.clear();
  } else {
    if (r != 0) Fail("first call returned 1");
    if (strm.AtEnd()) {
      o.result = Result::kEnd;
      if (strm.Decode() != 1) Fail("no 1 after the end marker");
    } else if (strm.avail_in != 0 && strm.avail_out != 0) {
      Fail("stopped with input and room left");
    }
    o.output.resize(kMaxOutput - strm.avail_out);
  }
  o.dictSize = strm.DictionarySize();
  return o;
}

// With byteByByte, every call gets one input byte and one byte of room, so
// that only the byte-at-a-time path runs.
Outcome DecodeDivided(const uint8_t* data, size_t size, Rng& rng,
                      bool byteByByte) {
  lzma::Stream strm;
  strm.SetOutputBound(kMaxOutput);
  Outcome o{Result::kStopped, std::vector<uint8_t>(kMaxOutput), 0};
  // Small pieces mostly, so that every stopping point is met; now and then
  // a large one so that the fast loop runs and hands over in mid-stream.
  auto piece = [&rng, byteByByte](uint32_t small, uint32_t large) {
    if (byteByByte) return 0u;
    uint32_t pick = rng.Next() % 8;
    return pick == 0 ? rng.Next() % large : rng.Next() % small;
  };
  size_t fed = 0, written = 0;
  for (;;) {
    if (strm.avail_in == 0 && fed < size) {
      size_t n = std::min<size_t>(1 + piece(8, 600), size - fed);
      strm.next_in = data + fed;
      strm.avail_in = static_cast<uint32_t>(n);
      fed += n;
    }
    uint32_t room = static_cast<uint32_t>(std::min<size_t>(
        byteByByte ? 1 : piece(5, 5000), kMaxOutput - written));
    strm.next_out = o.output.data() + written;
    strm.avail_out = room;
    uint32_t inBefore = strm.avail_in;
    int r = strm.Decode();
    if (r == -1) {
      o.result = Result::kFailed;
      break;
    }
    if (r == 1) Fail("1 before the end marker was reported");
    written += room - strm.avail_out;
    if (strm.AtEnd()) {
      o.result = Result::kEnd;
      if (strm.Decode() != 1) Fail("no 1 after the end marker");
      break;
    }
    bool progress = strm.avail_in != inBefore || strm.avail_out != room;
    if (!progress && written == kMaxOutput) break;
    if (!progress && strm.avail_in == 0 && fed == size && room > 0) break;
  }
  o.output.resize(written);
  o.dictSize = strm.DictionarySize();
  return o;
}

bool IsPrefix(const std::vector<uint8_t>& a, const uint8_t* b, size_t bSize) {
  return a.size() <= bSize && std::equal(a.begin(), a.end(), b);
}

bool AgreeWhereBothGo(const std::vector<uint8_t>& a,
                      const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + n, b.begin());
}

// liblzma's raw LZMA1 decoder on the stream's packets, with its own
// dictionary at `dictSize`. Returns false when liblzma refuses the stream.
bool LiblzmaDecode(const uint8_t* data, size_t size, uint32_t dictSize,
                   std::vector<uint8_t>& output, bool& end) {
  uint32_t d = data[0];
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 0);
  opt.lc = d % 9;
  opt.lp = (d / 9) % 5;
  opt.pb = d / 45;
  opt.dict_size = dictSize;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
  output.resize(kMaxOutput);
  strm.next_in = data + 5;
  strm.avail_in = size - 5;
  strm.next_out = output.data();
  strm.avail_out = kMaxOutput;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    size_t before = strm.avail_in + strm.avail_out;
    ret = lzma_code(&strm, LZMA_RUN);
    if (ret == LZMA_OK && strm.avail_in + strm.avail_out == before) break;
  }
  output.resize(kMaxOutput - strm.avail_out);
  lzma_end(&strm);
  end = ret == LZMA_STREAM_END;
  return ret == LZMA_OK || ret == LZMA_STREAM_END || ret == LZMA_BUF_ERROR;
}

void CompareWithLiblzma(const uint8_t* data, size_t size) {
  if (size < 10 || data[0] > 224) return;
  // liblzma insists on a zero first range-decoder byte, which we ignore, and
  // rounds its dictionary up to a multiple of 16: give both the same input
  // with a dictionary size it takes as it is.
  std::vector<uint8_t> stream(data, data + size);
  stream[5] = 0;
  uint32_t header = stream[1] | stream[2] << 8 | stream[3] << 16 |
                    static_cast<uint32_t>(stream[4]) << 24;
  header = std::min<uint32_t>(header, kMaxOutput) & ~15u;
  for (int i = 0; i < 4; ++i) stream[1 + i] = (header >> (8 * i)) & 0xFF;

  Outcome ours = DecodeWhole(stream.data(), stream.size());
  std::vector<uint8_t> theirs;
  bool theirEnd = false;
  if (!LiblzmaDecode(stream.data(), stream.size(), ours.dictSize, theirs,
                     theirEnd)) {
    return;
  }
  if (ours.result == Result::kFailed) {
    // Tolerated only where the two may disagree by design: liblzma may keep
    // more history than asked for, and it stops at the output's end where
    // we go on to read the next packet.
    if (theirs.size() <= ours.dictSize && theirs.size() < kMaxOutput) {
      Fail("we refused a stream liblzma accepted");
    }
    return;
  }
  if (!IsPrefix(ours.output, theirs.data(), theirs.size())) {
    Fail("output differs from liblzma's");
  }
  if (ours.result == Result::kEnd && !theirEnd) {
    Fail("end marker that liblzma did not see");
  }
  // Both at the end: the same bytes. (We may lack one normalisation byte
  // after the marker that liblzma never asks for.)
  if (theirEnd && ours.output.size() != theirs.size()) {
    Fail("liblzma decoded more before its end marker");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  if (size > 0 && data[0] <= 224 &&
      data[0] % 9 + (data[0] / 9) % 5 > kMaxLcPlusLp) {
    return 0;
  }
  Outcome whole = DecodeWhole(data, size);
  Rng rng{Hash(data, size) | 1};
  Outcome divided = DecodeDivided(data, size, rng, false);
  if (whole.result != divided.result) Fail("result depends on the division");
  if (whole.result == Result::kFailed) {
    // A failing call keeps none of its bytes, so the divisions keep different
    // amounts; what they keep must agree with the byte-at-a-time path.
    Outcome slow = DecodeDivided(data, size, rng, true);
    if (slow.result != Result::kFailed) Fail("result depends on the division");
    if (!AgreeWhereBothGo(divided.output, slow.output)) {
      Fail("bytes before the failure differ");
    }
  } else if (whole.output != divided.output) {
    Fail("output depends on the division");
  }
  CompareWithLiblzma(data, size);
  return 0;
}
