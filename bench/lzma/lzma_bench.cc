// LZMA decode throughput: our decoder beside liblzma's on the same streams in
// the same run, in MB/s of output, and their ratio (ours / liblzma).
//
// The corpora are made at the start of the run: about 64 MiB of text built
// from a word list generated here, and 16 MiB of less compressible binary-like
// data, both compressed by liblzma at preset 6 (8 MiB dictionary). Each is
// decoded whole, with input in 16 KiB pieces as the member channel reads the
// archive, and with those pieces into 64 KiB output windows (the channel
// buffer of members above 64 KiB) and into 4 KiB ones (Tcl's default channel
// buffer, which small members keep). Each figure is the best of several
// runs, timed in CPU time of the decoding thread.
//
// Run: build-lzma/bench/lzma/lzma_bench [runs [MiB of text]]

#include <lzma.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "lzma/lzma_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pseudo-English: a vocabulary of generated words with a skewed frequency,
// sentences and line breaks, so that the match and literal mix is close to
// that of real scripts and documentation.
Bytes MakeText(size_t size) {
  std::mt19937 rng(42);
  std::vector<std::string> words;
  const char* consonants = "bcdfghjklmnprstvwz";
  const char* vowels = "aeiouy";
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    int syllables = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < syllables; ++s) {
      w += consonants[rng() % 18];
      w += vowels[rng() % 6];
      if (rng() % 3 == 0) w += consonants[rng() % 18];
    }
    words.push_back(w);
  }
  Bytes text;
  text.reserve(size + 64);
  bool capital = true;
  while (text.size() < size) {
    // Zipf-like pick: small indices far more often.
    double u = (rng() + 0.5) / 4294967296.0;
    size_t index = static_cast<size_t>(std::pow(4000.0, u)) - 1;
    std::string w = words[std::min<size_t>(index, words.size() - 1)];
    if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    capital = false;
    text.insert(text.end(), w.begin(), w.end());
    uint32_t p = rng() % 100;
    if (p < 8) {
      text.push_back('.');
      text.push_back(rng() % 4 ? ' ' : '\n');
      capital = true;
    } else if (p < 12) {
      text.push_back(',');
      text.push_back(' ');
    } else {
      text.push_back(' ');
    }
  }
  text.resize(size);
  return text;
}

// Binary-like data that compresses to about three quarters: small numbers
// with noise in their low bits, records with a counter, and a few repeats.
Bytes MakeBinary(size_t size) {
  std::mt19937 rng(7);
  Bytes data;
  data.reserve(size + 64);
  uint32_t counter = 0;
  while (data.size() < size) {
    uint32_t kind = rng() % 10;
    if (kind < 6) {
      for (int i = 0; i < 16; ++i) {
        uint32_t v = rng();
        data.push_back(static_cast<uint8_t>((v & 0x3F) ^ ((v >> 8) & 0x80)));
      }
    } else if (kind < 9) {
      ++counter;
      for (int i = 0; i < 4; ++i) data.push_back((counter >> (8 * i)) & 0xFF);
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(rng()));
    } else if (data.size() > 4096) {
      size_t from = data.size() - 1 - rng() % 4000;
      size_t n = 8 + rng() % 40;
      for (size_t i = 0; i < n; ++i) data.push_back(data[from + i]);
    }
  }
  data.resize(size);
  return data;
}

// liblzma at preset 6, in the member form: the .lzma header without its size
// field, then the range-coded data with an end marker.
Bytes Compress(const Bytes& data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&strm, &opt) != LZMA_OK) std::abort();
  Bytes out(data.size() + data.size() / 4 + 65536);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
  out.resize(strm.total_out);
  lzma_end(&strm);
  out.erase(out.begin() + 5, out.begin() + 13);
  return out;
}

struct Division {
  const char* name;
  size_t inPiece;
  size_t outPiece;
};

// Our decoder, fed as the member channel feeds it. Returns the bytes made.
size_t DecodeOurs(const Bytes& stream, Bytes& out, const Division& div) {
  lzma::Stream strm;
  strm.SetOutputBound(static_cast<uint32_t>(out.size()));
  size_t fed = 0, written = 0;
  int r = 0;
  while (r == 0) {
    if (strm.avail_in == 0) {
      if (fed == stream.size()) break;
      size_t n = std::min(div.inPiece, stream.size() - fed);
      strm.next_in = stream.data() + fed;
      strm.avail_in = static_cast<uint32_t>(n);
      fed += n;
    }
    size_t room = std::min(div.outPiece, out.size() - written);
    strm.next_out = out.data() + written;
    strm.avail_out = static_cast<uint32_t>(room);
    r = strm.Decode();
    written += room - strm.avail_out;
    if (r == 0 && strm.AtEnd()) break;
    if (r == 0 && room == 0) break;
  }
  if (r == -1) std::abort();
  return written;
}

size_t DecodeLiblzma(const Bytes& stream, Bytes& out, const Division& div) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, stream.data(), 5) !=
      LZMA_OK) {
    std::abort();
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) std::abort();
  free(filters[0].options);
  size_t fed = 5, written = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    if (strm.avail_in == 0 && fed < stream.size()) {
      size_t n = std::min(div.inPiece, stream.size() - fed);
      strm.next_in = stream.data() + fed;
      strm.avail_in = n;
      fed += n;
    }
    size_t room = std::min(div.outPiece, out.size() - written);
    strm.next_out = out.data() + written;
    strm.avail_out = room;
    ret = lzma_code(&strm, LZMA_RUN);
    written += room - strm.avail_out;
  }
  if (ret != LZMA_STREAM_END) std::abort();
  lzma_end(&strm);
  return written;
}

// The machine is shared: CPU time of this thread, not wall time, so that
// other processes taking the core do not count against either decoder.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figures {
  double ours = 0;
  double liblzma = 0;
};

// Best of `runs` for each decoder, the two taking turns so that both see
// the same machine.
Figures Measure(const Bytes& stream, Bytes& out, const Bytes& data,
                const Division& div, int runs) {
  Figures best;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      double start = CpuSeconds();
      size_t n = which == 0 ? DecodeOurs(stream, out, div)
                            : DecodeLiblzma(stream, out, div);
      double seconds = CpuSeconds() - start;
      if (n != data.size() || std::memcmp(out.data(), data.data(), n) != 0) {
        std::fprintf(stderr, "lzma_bench: wrong output\n");
        std::exit(1);
      }
      double& figure = which == 0 ? best.ours : best.liblzma;
      figure = std::max(figure, n / seconds / 1e6);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  // A smaller text corpus for quick comparisons while tuning.
  size_t textMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  struct Corpus {
    const char* name;
    Bytes data;
  };
  Corpus corpora[] = {{"text", MakeText(textMiB << 20)},
                      {"binary", MakeBinary(textMiB << 18)}};
  const Division divisions[] = {{"whole", SIZE_MAX, SIZE_MAX},
                                {"in 16K", 16384, SIZE_MAX},
                                {"in 16K out 64K", 16384, 65536},
                                {"in 16K out 4K", 16384, 4096}};
  for (Corpus& c : corpora) {
    Bytes stream = Compress(c.data);
    Bytes out(c.data.size());
    std::memset(out.data(), 0, out.size());
    std::printf("lzma %s: %zu bytes, compressed to %zu (%.1f%%), preset 6\n",
                c.name, c.data.size(), stream.size(),
                100.0 * stream.size() / c.data.size());
    for (const Division& div : divisions) {
      Figures f = Measure(stream, out, c.data, div, runs);
      std::printf(
          "lzma %-6s %-15s ours %7.1f MB/s  liblzma %7.1f MB/s  ratio %.2f\n",
          c.name, div.name, f.ours, f.liblzma, f.ours / f.liblzma);
      std::fflush(stdout);
    }
  }
  return 0;
}
