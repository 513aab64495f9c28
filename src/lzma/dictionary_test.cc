// Tests of the history ring and its output window on their own, against a
// plain vector of everything written: match copies that overlap themselves,
// copies across the ring's end, and the 16-byte steps' spill, which must
// never reach the history a later match may read.

#include "lzma/dictionary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lzma {
namespace {

using Bytes = std::vector<uint8_t>;

// A fully grown ring of `size` bytes of history over its own buffer, with
// the model it must agree with: every byte written, in order.
class Ring {
 public:
  explicit Ring(uint32_t size) : buffer_(size + 2 * kRingSlack, 0xEE) {
    dict_.buffer = buffer_.data();
    dict_.allocated = static_cast<uint32_t>(buffer_.size());
    dict_.size = size;
  }

  // Starts a window at the ring's position over `room` bytes of output.
  OutputWindow Open(size_t room) {
    out_.assign(room, 0);
    return OutputWindow(dict_, out_.data());
  }

  // Ends the window: the ring takes its position back, and returns what the
  // window delivered.
  Bytes Close(OutputWindow& w) {
    w.Flush();
    dict_.pos = w.Pos();
    return Bytes(out_.data(), w.Out());
  }

  // Writes `count` distinct-looking bytes through a window, and the model.
  void Fill(uint32_t count, uint8_t seed) {
    OutputWindow w = Open(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t b = static_cast<uint8_t>(seed + i * 7);
      w.Put(b);
      written.push_back(b);
    }
    Close(w);
  }

  // Copies n bytes from back-offset `back` through a window; returns what it
  // delivered and extends the model the slow way, one byte at a time.
  Bytes Copy(uint32_t back, uint32_t n) {
    OutputWindow w = Open(n);
    w.Copy(back, n);
    for (uint32_t i = 0; i < n; ++i) {
      written.push_back(written[written.size() - back]);
    }
    return Close(w);
  }

  uint32_t Pos() const { return dict_.pos; }
  uint32_t Size() const { return dict_.size; }

  // Every byte the ring still holds, back-offset 1 to `size`, against the
  // model.
  void ExpectHistoryHeld() {
    OutputWindow w = Open(0);
    size_t held = std::min<size_t>(written.size(), dict_.size);
    for (uint32_t back = 1; back <= held; ++back) {
      ASSERT_EQ(w.At(back), written[written.size() - back]) << "back " << back;
    }
  }

  Bytes written;

 private:
  Bytes buffer_;
  Bytes out_;
  Dictionary dict_;
};

Bytes Tail(const Bytes& b, size_t n) { return Bytes(b.end() - n, b.end()); }

TEST(OutputWindow, CopyOverlappingItselfRepeatsTheBytesItWrites) {
  // Gaps below 16 go byte by byte (1 as a fill); 16 and more in steps.
  for (uint32_t back : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 40u}) {
    for (uint32_t n : {2u, 16u, 17u, 100u, 273u}) {
      Ring r(4096);
      r.Fill(50, 1);
      Bytes got = r.Copy(back, n);
      ASSERT_EQ(got, Tail(r.written, n)) << "back " << back << " n " << n;
      r.ExpectHistoryHeld();
    }
  }
}

TEST(OutputWindow, CopiesAcrossTheRingsEndDeliverInOrder) {
  // The ring is 64 + 16 bytes. Each case places the position so that the
  // destination, the source, or both run over the end.
  struct Case {
    uint32_t fill;  // bytes written first
    uint32_t back;
    uint32_t n;
  };
  const Case cases[] = {
      {75, 10, 20},  // the destination wraps
      {82, 8, 10},   // the source wraps: it starts near the end, pos near 0
      {82, 8, 5},    // the source ahead of pos, up to the ring's end
      {83, 64, 30},  // the farthest back-offset, the source ahead of pos
      {70, 3, 40},   // overlapping itself across the end
      {80, 1, 90},   // more than the ring in one copy
  };
  for (const Case& c : cases) {
    Ring r(64);
    r.Fill(c.fill, 9);
    Bytes got = r.Copy(c.back, c.n);
    EXPECT_EQ(got, Tail(r.written, c.n))
        << "fill " << c.fill << " back " << c.back << " n " << c.n;
    r.ExpectHistoryHeld();
  }
}

TEST(OutputWindow, PutsFlushedAtTheWrapComeOutInOrder) {
  Ring r(64);
  OutputWindow w = r.Open(200);
  for (int i = 0; i < 200; ++i) {
    w.Put(static_cast<uint8_t>(i));
    r.written.push_back(static_cast<uint8_t>(i));
  }
  EXPECT_EQ(r.Close(w), r.written);
  r.ExpectHistoryHeld();
}

// Random literals and matches over a small ring, every back-offset the
// history holds: the spill of a 16-byte step lands only where the ring
// writes next, never in the history held.
TEST(OutputWindow, RandomCopiesKeepEveryByteOfHistory) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    Ring r(64 + seed);
    r.Fill(1, static_cast<uint8_t>(seed));
    while (r.written.size() < 3000) {
      uint32_t held =
          static_cast<uint32_t>(std::min<size_t>(r.written.size(), r.Size()));
      if (rng() % 3 == 0) {
        r.Fill(1 + rng() % 5, static_cast<uint8_t>(rng()));
        continue;
      }
      uint32_t back = 1 + rng() % held;
      uint32_t n = 1 + rng() % 80;
      Bytes got = r.Copy(back, n);
      ASSERT_EQ(got, Tail(r.written, n))
          << "seed " << seed << " back " << back << " n " << n;
      r.ExpectHistoryHeld();
    }
  }
}

}  // namespace
}  // namespace lzma
