// The LZMA decoder's history: a ring of the last bytes decoded, which
// matches copy from, and the window through which decoded bytes reach the
// caller. Inline, for the decoder's hot loops; allocation stays with the
// decoder (lzma_decode.cc), which grows the buffer as Dictionary plans.
#pragma once

#include <cstdint>
#include <cstring>

namespace lzma {

// Smallest history kept, whatever the header or the bound says: a
// header size of 0 gets this too.
inline constexpr uint32_t kMinDictionary = 4096;
// Largest history kept. 1.5 GiB is the largest dictionary that LZMA
// encoders accept, so no encoder-made stream refers farther back; a header
// asking for more (up to 4 GiB) gets this much, and a distance beyond it
// fails like any other distance beyond the history held.
inline constexpr uint32_t kMaxDictionary = 1536u << 20;

// The ring is `size` + kRingSlack bytes, in a buffer of `size` +
// 2 * kRingSlack once fully grown. Back-offsets stop at `size`, so the oldest
// kRingSlack bytes of the ring are never read: a match copy may go in 16-byte
// steps and spill up to 15 bytes past its end, into ring positions that are
// written next anyway, or into the buffer's tail past the ring.
inline constexpr uint32_t kRingSlack = 16;

// The history kept for a header's dictionary size when the caller takes at
// most outputBound bytes: the smaller, within [kMinDictionary, kMaxDictionary].
inline uint32_t DictionaryFor(uint32_t headerSize, uint32_t outputBound) {
  uint32_t size = headerSize < outputBound ? headerSize : outputBound;
  if (size < kMinDictionary) size = kMinDictionary;
  if (size > kMaxDictionary) size = kMaxDictionary;
  return size;
}

// The ring's record. The buffer grows with the output, doubling, until it
// holds the whole ring and its slack: a stream that produces little never
// costs the header's dictionary size. While it is smaller the ring has not
// wrapped, and the history is the buffer's first `pos` bytes.
struct Dictionary {
  uint8_t* buffer = nullptr;
  uint32_t allocated = 0;  // bytes at `buffer`
  uint32_t size = 0;       // bytes of history kept; 0 until the header is read
  uint32_t pos = 0;        // where the next byte goes in the ring

  bool operator==(const Dictionary&) const = default;

  uint32_t RingSize() const { return size + kRingSlack; }

  // Bytes of history held once `totalOut` bytes were written.
  uint32_t HistoryHeld(uint32_t totalOut) const {
    return totalOut < size ? totalOut : size;
  }

  // What to do before the next `room` output bytes: grow the buffer to
  // `allocate` bytes (0: it is large enough), and then decode only
  // `granted` of them, as many as one doubling makes room for. Doubling
  // keeps the buffer within twice the bytes produced (plus one request) and
  // the copies within twice the bytes produced in all. Call once `size` is
  // known.
  struct Growth {
    uint32_t allocate;
    uint32_t granted;
  };
  Growth PlanGrowth(uint32_t room) const {
    uint64_t full = uint64_t{size} + 2 * kRingSlack;
    uint64_t need = uint64_t{pos} + room + 2 * kRingSlack;
    if (allocated == full || need <= allocated) return {0, room};
    uint64_t grown = uint64_t{allocated} * 2;
    if (grown < kMinDictionary + 2 * kRingSlack) {
      grown = kMinDictionary + 2 * kRingSlack;
    }
    if (grown > full) grown = full;
    uint32_t granted = room;
    if (grown < full) {
      uint64_t fits = grown - pos - 2 * kRingSlack;
      if (fits < room) granted = static_cast<uint32_t>(fits);
    }
    return {static_cast<uint32_t>(grown), granted};
  }
};

// Decoded bytes on their way out: each goes into the ring only, and reaches
// the caller's window in one block on Flush or when the ring wraps, so that
// a byte is stored once where it is made and copied out in bulk. Works on a
// copy of the ring's position; the owner takes Pos() back when done. The
// caller keeps every write within the room it has (the ring never outruns
// the buffer: see Dictionary::PlanGrowth) and checks every back-offset
// against HistoryHeld first.
class OutputWindow {
 public:
  OutputWindow(const Dictionary& dict, uint8_t* out)
      : buffer_(dict.buffer),
        ring_(dict.RingSize()),
        pos_(dict.pos),
        flushed_(dict.pos),
        out_(out) {}

  // Where the next byte goes in the ring.
  uint32_t Pos() const { return pos_; }
  // Where the next flushed byte goes in the caller's window.
  uint8_t* Out() const { return out_; }

  // The byte at back-offset `back` (1 = the byte written last).
  uint8_t At(uint32_t back) const {
    uint32_t src = pos_ - back;
    if (src >= ring_) src += ring_;
    return buffer_[src];
  }

  void Put(uint8_t b) {
    buffer_[pos_] = b;
    if (++pos_ == ring_) Wrap();
  }

  // The one match copy: n bytes from back-offset `back`, in order wherever
  // source and destination overlap (a back-offset below n repeats bytes this
  // copy has just written; a source that wrapped round to just ahead of the
  // destination reads the oldest history while this copy overwrites it).
  void Copy(uint32_t back, uint32_t n) {
    uint32_t src = pos_ - back;
    if (src >= ring_) src += ring_;
    if (n <= ring_ - pos_ && n <= ring_ - src) {
      uint8_t* d = buffer_ + pos_;
      const uint8_t* s = buffer_ + src;
      uint32_t gap = src < pos_ ? back : ring_ - back;
      if (gap >= 16) {
        // Each step reads only bytes written before it (gap >= 16) and the
        // last may spill past n: see kRingSlack.
        uint32_t i = 0;
        do {
          std::memcpy(d + i, s + i, 16);
          i += 16;
        } while (i < n);
      } else if (gap == 1) {
        std::memset(d, *s, n);
      } else {
        for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
      }
      pos_ += n;
      if (pos_ == ring_) Wrap();
      return;
    }
    // Across the ring's end, of the source or the destination.
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b = buffer_[src];
      if (++src == ring_) src = 0;
      Put(b);
    }
  }

  // Copies what was decoded since the last flush to the caller's window.
  // Inlined, like every member, so that the record stays in registers.
  // Before the header the ring has no buffer, and a zero-room window may
  // have none either: with nothing to copy, memcpy is not called.
  [[gnu::always_inline]] void Flush() {
    if (pos_ == flushed_) return;
    std::memcpy(out_, buffer_ + flushed_, pos_ - flushed_);
    out_ += pos_ - flushed_;
    flushed_ = pos_;
  }

 private:
  [[gnu::always_inline]] void Wrap() {
    Flush();
    pos_ = flushed_ = 0;
  }

  uint8_t* buffer_;
  uint32_t ring_;
  uint32_t pos_;
  uint32_t flushed_;  // bytes before pos_ from here on are still to go out
  uint8_t* out_;
};

}  // namespace lzma
