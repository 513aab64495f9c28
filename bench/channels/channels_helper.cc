// Helper of the member channel benchmark (channels_bench.tcl): writes
// text-like test data, raw-deflates it, and times the two C++ anchors on the
// very bytes the archive members hold: zlib's inflate and the bare LZMA
// decoder, each with the whole input and output in memory.
//
//   channels_helper text SIZE OUT            SIZE bytes of text-like data
//   channels_helper deflate IN OUT           raw deflate (no zlib wrapper)
//   channels_helper inflate IN SIZE REPEATS  best microseconds of an inflate
//   channels_helper lzma IN SIZE REPEATS     best microseconds of lzma::Stream
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzma/lzma_decode.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const char* path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// xorshift64*: deterministic, so every run measures the same bytes.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  double Unit() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
  int Below(int n) {
    return static_cast<int>(Next() % static_cast<uint64_t>(n));
  }
};

std::string SpacedNumber(int n) {
  std::string text(1, ' ');
  text += std::to_string(n);
  return text;
}

// Lines of words drawn with a skewed frequency from a vocabulary of made-up
// words, with numbers and punctuation, and now and then a recent line again
// with a new number, as in source code or logs: it compresses about as well
// as such files do (deflate about 3.5:1), unlike random bytes or one repeated
// phrase.
std::string TextLikeData(size_t size) {
  static const char* const kSyllables[] = {
      "ka",  "lo",  "mi",   "ne", "ru", "sa", "te", "vi", "zo", "pre",
      "con", "ing", "tion", "er", "al", "st", "qu", "ph", "ex", "un",
      "re",  "de",  "ma",   "po", "li", "or", "an", "is", "ot", "em"};
  constexpr int kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
  constexpr int kRecentLines = 64;
  Random random;
  std::vector<std::string> vocabulary(2000);
  for (std::string& word : vocabulary) {
    int syllables = 1 + random.Below(4);
    for (int i = 0; i < syllables; ++i)
      word += kSyllables[random.Below(kSyllableCount)];
  }
  std::vector<std::string> recent(kRecentLines);
  std::string out;
  out.reserve(size + 256);
  for (uint64_t lineNumber = 0; out.size() < size; ++lineNumber) {
    std::string line;
    if (lineNumber >= kRecentLines && random.Below(3) == 0) {
      line = recent[random.Below(kRecentLines)];
      line.insert(line.size() - 2, SpacedNumber(random.Below(1000)));
    } else {
      int words = 4 + random.Below(8);
      for (int i = 0; i < words; ++i) {
        // Cubing a uniform number favours the first words, as in real text.
        double u = random.Unit();
        line += vocabulary[static_cast<size_t>(u * u * u * vocabulary.size())];
        if (random.Below(20) == 0) line += SpacedNumber(random.Below(100000));
        line += i + 1 < words ? (random.Below(12) == 0 ? ", " : " ") : ".\n";
      }
    }
    out += line;
    recent[lineNumber % kRecentLines] = std::move(line);
  }
  out.resize(size);
  return out;
}

int Deflate(const char* in, const char* out) {
  std::string data = ReadFile(in);
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return 1;
  }
  std::string result(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(result.data());
  z.avail_out = static_cast<uInt>(result.size());
  int status = deflate(&z, Z_FINISH);
  result.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END && WriteFile(out, result) ? 0 : 1;
}

// Both decoders get the whole stream and the whole output window in one
// call: the most favourable way to drive them.
bool InflateOnce(const std::string& input, std::vector<unsigned char>& output) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = output.data();
  z.avail_out = static_cast<uInt>(output.size());
  int status = inflate(&z, Z_FINISH);
  bool ok = status == Z_STREAM_END && z.total_out == output.size();
  inflateEnd(&z);
  return ok;
}

bool LzmaOnce(const std::string& input, std::vector<unsigned char>& output) {
  lzma::Stream strm;
  strm.SetOutputBound(static_cast<uint32_t>(output.size()));
  strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
  strm.avail_in = static_cast<uint32_t>(input.size());
  strm.next_out = output.data();
  strm.avail_out = static_cast<uint32_t>(output.size());
  int status = strm.Decode();
  bool ok = status >= 0 && strm.avail_out == 0;
  return ok;
}

template <typename Decode>
int TimeDecoder(const char* in, const char* size, const char* repeats,
                Decode decode) {
  std::string input = ReadFile(in);
  std::vector<unsigned char> output(std::strtoul(size, nullptr, 10));
  double best = 1e30;
  for (int i = 0, n = std::atoi(repeats); i < n; ++i) {
    Clock::time_point start = Clock::now();
    if (!decode(input, output)) {
      std::fprintf(stderr, "channels_helper: %s does not decode\n", in);
      return 1;
    }
    best = std::min(
        best, std::chrono::duration<double, std::micro>(Clock::now() - start)
                  .count());
  }
  std::printf("%.0f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "text" && argc == 4) {
    return WriteFile(argv[3], TextLikeData(std::strtoul(argv[2], nullptr, 10)))
               ? 0
               : 1;
  }
  if (verb == "deflate" && argc == 4) return Deflate(argv[2], argv[3]);
  if (verb == "inflate" && argc == 5)
    return TimeDecoder(argv[2], argv[3], argv[4], InflateOnce);
  if (verb == "lzma" && argc == 5)
    return TimeDecoder(argv[2], argv[3], argv[4], LzmaOnce);
  std::fprintf(stderr,
               "usage: channels_helper text SIZE OUT | deflate IN OUT |"
               " inflate IN SIZE REPEATS | lzma IN SIZE REPEATS\n");
  return 2;
}
