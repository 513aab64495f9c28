// Tests of the LZMA decoder: streams made by liblzma, decoded whole and in
// every division of input and output, and hand-made streams from a small
// encoder below for the packets and limits liblzma's encoder never produces.

#include "lzma/lzma_decode.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lzma {

// Reaches the record a Stream keeps, for tests of what a call left behind
// and of records no call could have made.
class StreamTestPeer {
 public:
  static DecoderState& State(Stream& s) { return s.state_; }
};

namespace {

DecoderState& StateOf(Stream& s) { return StreamTestPeer::State(s); }

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Corpora.

Bytes TextCorpus(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "archive", "member",  "channel", "the",    "of",    "decoder",
      "a",       "window",  "byte",    "stream", "and",   "history",
      "match",   "literal", "to",      "in",     "range", "packet",
      "is",      "state",   "offset",  "length", "Tcl",   "mount"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    // Mostly words, now and then a repeated line or a long run, so that the
    // encoder uses every kind of match, far and near.
    int pick = static_cast<int>(rng() % 100);
    if (pick < 2 && text.size() > 300) {
      size_t from = rng() % (text.size() - 200);
      text += text.substr(from, 100 + rng() % 100);
    } else if (pick < 3) {
      text += std::string(300 + rng() % 400, "ax-"[rng() % 3]);
    } else {
      text += kWords[rng() % (sizeof kWords / sizeof *kWords)];
      text += (rng() % 12 == 0) ? ".\n" : " ";
    }
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes RandomCorpus(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// ---------------------------------------------------------------------------
// liblzma streams in the member form: the classic .lzma header without its
// 8 size bytes, then the range-coded data.

enum class EndMarker { kWith, kWithout };

// Empty when liblzma's encoder refuses the options.
Bytes LiblzmaStream(const Bytes& data, uint32_t lc, uint32_t lp, uint32_t pb,
                    uint32_t dictSize, EndMarker end) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.lc = lc;
  opt.lp = lp;
  opt.pb = pb;
  opt.dict_size = dictSize;
  opt.ext_flags = 0;
  opt.ext_size_low = opt.ext_size_high = 0;
  lzma_filter filters[2] = {
      {end == EndMarker::kWith ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT,
       &opt},
      {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes stream(5);
  if (lzma_properties_encode(filters, stream.data()) != LZMA_OK) return {};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return {};
  size_t header = stream.size();
  stream.resize(header + data.size() + data.size() / 2 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = stream.data() + header;
  strm.avail_out = stream.size() - header;
  lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  stream.resize(header + strm.total_out);
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) return {};
  return stream;
}

// ---------------------------------------------------------------------------
// A small LZMA encoder that writes exactly the packets a test asks for, valid
// or not, and keeps the bytes a correct decoder must produce.

class PacketWriter {
 public:
  PacketWriter(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictSize)
      : lc_(lc),
        lpMask_((1u << lp) - 1),
        pbMask_((1u << pb) - 1),
        probs_(1846 + (768u << (lc + lp)), 1024) {
    out_.push_back(static_cast<uint8_t>((pb * 5 + lp) * 9 + lc));
    for (int i = 0; i < 4; ++i) out_.push_back((dictSize >> (8 * i)) & 0xFF);
  }

  void Literal(uint8_t b) {
    uint32_t posState = Total() & pbMask_;
    Bit(kIsMatch + (state_ << 4) + posState, 0);
    uint32_t prev = expected_.empty() ? 0 : expected_.back();
    uint32_t coder =
        1846 + 768 * (((Total() & lpMask_) << lc_) + (prev >> (8 - lc_)));
    uint32_t symbol = 1;
    bool matching = state_ >= 7;
    uint32_t matchByte = matching ? At(reps_[0]) : 0;
    for (int i = 7; i >= 0; --i) {
      uint32_t bit = (b >> i) & 1;
      if (matching) {
        uint32_t matchBit = (matchByte >> i) & 1;
        Bit(coder + ((1 + matchBit) << 8) + symbol, bit);
        matching = bit == matchBit;
      } else {
        Bit(coder + symbol, bit);
      }
      symbol = (symbol << 1) | bit;
    }
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
    expected_.push_back(b);
  }

  // A simple match: len 2 to 273 bytes from back-offset `back` (1 = the last
  // byte). back 0 writes the end marker.
  void Match(uint32_t back, uint32_t len) {
    uint32_t posState = Total() & pbMask_;
    Bit(kIsMatch + (state_ << 4) + posState, 1);
    Bit(kIsRep + state_, 0);
    Length(kLenCoder, len - 2, posState);
    uint32_t distance = back - 1;
    uint32_t lenState = len - 2 < 3 ? len - 2 : 3;
    uint32_t slot = Slot(distance);
    Tree(kPosSlot + (lenState << 6), 6, slot);
    if (slot >= 4) {
      uint32_t bits = (slot >> 1) - 1;
      uint32_t base = (2 | (slot & 1)) << bits;
      uint32_t reduced = distance - base;
      if (slot < 14) {
        ReverseTree(kSpecPos + base - slot - 1, bits, reduced);
      } else {
        Direct(reduced >> 4, bits - 4);
        ReverseTree(kAlign, 4, reduced & 15);
      }
    }
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = back;
    state_ = state_ < 7 ? 7 : 10;
    if (back != 0) Copy(len);
  }

  void EndMarker() { Match(0, 2); }

  void ShortRep() {
    uint32_t posState = Total() & pbMask_;
    Bit(kIsMatch + (state_ << 4) + posState, 1);
    Bit(kIsRep + state_, 1);
    Bit(kIsRepG0 + state_, 0);
    Bit(kIsRep0Long + (state_ << 4) + posState, 0);
    state_ = state_ < 7 ? 9 : 11;
    Copy(1);
  }

  // A rep match with reps_[which], 0 to 3.
  void RepMatch(int which, uint32_t len) {
    uint32_t posState = Total() & pbMask_;
    Bit(kIsMatch + (state_ << 4) + posState, 1);
    Bit(kIsRep + state_, 1);
    if (which == 0) {
      Bit(kIsRepG0 + state_, 0);
      Bit(kIsRep0Long + (state_ << 4) + posState, 1);
    } else {
      Bit(kIsRepG0 + state_, 1);
      Bit(kIsRepG1 + state_, which > 1);
      if (which > 1) Bit(kIsRepG2 + state_, which > 2);
      uint32_t back = reps_[which];
      for (int i = which; i > 0; --i) reps_[i] = reps_[i - 1];
      reps_[0] = back;
    }
    Length(kRepLenCoder, len - 2, posState);
    state_ = state_ < 7 ? 8 : 11;
    Copy(len);
  }

  // The stream so far, flushed.
  Bytes Finish() {
    for (int i = 0; i < 5; ++i) ShiftLow();
    return out_;
  }

  const Bytes& Expected() const { return expected_; }
  uint32_t Rep(int i) const { return reps_[i]; }

 private:
  static constexpr uint32_t kIsMatch = 0, kIsRep = 192, kIsRepG0 = 204,
                            kIsRepG1 = 216, kIsRepG2 = 228, kIsRep0Long = 240,
                            kPosSlot = 432, kSpecPos = 688, kAlign = 802,
                            kLenCoder = 818, kRepLenCoder = 1332;

  uint32_t Total() const { return static_cast<uint32_t>(expected_.size()); }

  // The byte at back-offset `back`, or 0 where the history does not reach.
  uint8_t At(uint32_t back) const {
    return back >= 1 && back <= expected_.size()
               ? expected_[expected_.size() - back]
               : 0;
  }

  void Copy(uint32_t len) {
    if (reps_[0] == 0 || reps_[0] > expected_.size()) return;  // invalid
    for (uint32_t i = 0; i < len; ++i) expected_.push_back(At(reps_[0]));
  }

  static uint32_t Slot(uint32_t distance) {
    if (distance < 4) return distance;
    int top = 31 - __builtin_clz(distance);
    return (static_cast<uint32_t>(top) << 1) | ((distance >> (top - 1)) & 1);
  }

  void Length(uint32_t coder, uint32_t len, uint32_t posState) {
    if (len < 8) {
      Bit(coder, 0);
      Tree(coder + 2 + (posState << 3), 3, len);
    } else if (len < 16) {
      Bit(coder, 1);
      Bit(coder + 1, 0);
      Tree(coder + 130 + (posState << 3), 3, len - 8);
    } else {
      Bit(coder, 1);
      Bit(coder + 1, 1);
      Tree(coder + 258, 8, len - 16);
    }
  }

  void Tree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
      uint32_t b = (value >> i) & 1;
      Bit(base + m, b);
      m = (m << 1) | b;
    }
  }

  void ReverseTree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
      uint32_t b = (value >> i) & 1;
      Bit(base + m, b);
      m = (m << 1) | b;
    }
  }

  void Bit(uint32_t index, uint32_t bit) {
    uint16_t& p = probs_[index];
    uint32_t bound = (range_ >> 11) * p;
    if (bit == 0) {
      range_ = bound;
      p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      p = static_cast<uint16_t>(p - (p >> 5));
    }
    Normalize();
  }

  void Direct(uint32_t value, uint32_t bits) {
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
      range_ >>= 1;
      if ((value >> i) & 1) low_ += range_;
      Normalize();
    }
  }

  void Normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      ShiftLow();
    }
  }

  // Emits the top byte of `low_`, holding back 0xFF bytes until a carry into
  // them is ruled out.
  void ShiftLow() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t temp = cache_;
      do {
        out_.push_back(static_cast<uint8_t>(temp + carry));
        temp = 0xFF;
      } while (--cacheSize_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFF) << 8;
  }

  uint32_t lc_, lpMask_, pbMask_;
  std::vector<uint16_t> probs_;
  uint32_t state_ = 0;
  uint32_t reps_[4] = {1, 1, 1, 1};
  Bytes expected_;
  Bytes out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  uint64_t cacheSize_ = 1;
};

// ---------------------------------------------------------------------------
// Driving the decoder.

// One decoder record for a test.
struct Decoder {
  Stream strm;
};

struct Outcome {
  int result;  // 1 after the end marker, 0 when input ran out, -1, -2
  Bytes output;
};

// How the stream's input and output are handed to the decoder.
struct Division {
  const char* name;
  uint32_t inPiece;   // 0: random sizes from 1 to 3000
  uint32_t outPiece;  // 0: random sizes from 0 to 5000
};
const Division kWhole = {"whole", 1u << 30, 1u << 30};
const Division kByteByByte = {"byte by byte", 1, 1};
const Division kRandom = {"random", 0, 0};
const Division kChannel = {"channel", 16384, 4096};

// Decodes `stream` until the end marker, an error, or no progress with all
// input handed over and output room offered.
Outcome Feed(Stream* strm, const Bytes& stream, const Division& division,
             uint32_t seed, size_t capacity) {
  std::mt19937 rng(seed);
  Outcome o{0, Bytes(capacity)};
  size_t fed = 0, written = 0;
  for (;;) {
    if (strm->avail_in == 0 && fed < stream.size()) {
      size_t piece = division.inPiece ? division.inPiece : 1 + rng() % 3000;
      piece = std::min(piece, stream.size() - fed);
      strm->next_in = stream.data() + fed;
      strm->avail_in = static_cast<uint32_t>(piece);
      fed += piece;
    }
    size_t room = division.outPiece ? division.outPiece : rng() % 5001;
    room = std::min(room, capacity - written);
    strm->next_out = o.output.data() + written;
    strm->avail_out = static_cast<uint32_t>(room);
    uint32_t inBefore = strm->avail_in;
    o.result = strm->Decode();
    // Whatever the result, the window counts the bytes the call delivered.
    written += room - strm->avail_out;
    if (o.result != 0) break;
    bool progress = strm->avail_in != inBefore || strm->avail_out != room;
    if (!progress && strm->avail_in == 0 && fed == stream.size() && room > 0) {
      break;
    }
    if (!progress && room == 0 && written == capacity) break;
  }
  o.output.resize(written);
  return o;
}

Outcome DecodeStream(const Bytes& stream, const Division& division,
                     uint32_t seed = 1, size_t capacity = 0,
                     uint32_t outputBound = 0xFFFFFFFF) {
  Decoder d;
  if (outputBound != 0xFFFFFFFF) d.strm.SetOutputBound(outputBound);
  return Feed(&d.strm, stream, division, seed,
              capacity ? capacity : stream.size() * 40 + 100000);
}

// Everything a call may change: the windows and the saved state.
struct Record {
  DecoderState state;
  const uint8_t* nextIn;
  uint32_t availIn;
  uint8_t* nextOut;
  uint32_t availOut;
};

Record Snapshot(Stream& s) {
  return {StateOf(s), s.next_in, s.avail_in, s.next_out, s.avail_out};
}

void ExpectSameRecord(const Record& a, const Record& b) {
  EXPECT_EQ(a.nextIn, b.nextIn);
  EXPECT_EQ(a.availIn, b.availIn);
  EXPECT_EQ(a.nextOut, b.nextOut);
  EXPECT_EQ(a.availOut, b.availOut);
  EXPECT_EQ(a.state.mode, b.state.mode);
  EXPECT_EQ(a.state.totalOut, b.state.totalOut);
  EXPECT_TRUE(a.state == b.state) << "the saved state changed";
}

// ---------------------------------------------------------------------------
// liblzma streams: every lc, lp, pb its encoder takes, both corpora, with and
// without end marker, in every division.

struct Corpus {
  const char* name;
  Bytes data;
};

const std::vector<Corpus>& Corpora() {
  static const std::vector<Corpus> corpora = {
      {"text", TextCorpus(60000, 7)},
      {"random", RandomCorpus(12000, 8)},
  };
  return corpora;
}

TEST(LiblzmaStreams, DecodeToTheirInputInEveryDivision) {
  int streams = 0;
  for (uint32_t lc = 0; lc <= 8; ++lc) {
    for (uint32_t lp = 0; lp <= 4; ++lp) {
      for (uint32_t pb = 0; pb <= 4; ++pb) {
        for (const Corpus& corpus : Corpora()) {
          for (EndMarker end : {EndMarker::kWith, EndMarker::kWithout}) {
            // A 4 KiB dictionary wraps many times over the text corpus.
            uint32_t dictSize = (lc + pb) % 2 ? 4096 : 1u << 20;
            Bytes stream =
                LiblzmaStream(corpus.data, lc, lp, pb, dictSize, end);
            if (stream.empty()) continue;  // lc + lp above liblzma's limit
            ++streams;
            for (const Division& div :
                 {kWhole, kByteByByte, kRandom, kChannel}) {
              SCOPED_TRACE(testing::Message()
                           << corpus.name << " lc=" << lc << " lp=" << lp
                           << " pb=" << pb << " dict=" << dictSize << " "
                           << (end == EndMarker::kWith ? "with" : "without")
                           << " end marker, " << div.name);
              // Without an end marker the caller stops at the size it knows,
              // as the member channel does: the encoder's closing bytes may
              // decode as a few more literals.
              Outcome o = DecodeStream(
                  stream, div, lc * 25 + lp * 5 + pb,
                  corpus.data.size() + (end == EndMarker::kWith ? 1000 : 0));
              EXPECT_EQ(o.result, end == EndMarker::kWith ? 1 : 0);
              ASSERT_TRUE(o.output == corpus.data)
                  << "decoded " << o.output.size() << " of "
                  << corpus.data.size() << " bytes";
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(streams, 5 * 15 * 2 * 2);  // lc + lp <= 4, five pb each
}

TEST(LiblzmaStreams, ManyRandomDivisionsAgree) {
  Bytes stream =
      LiblzmaStream(Corpora()[0].data, 3, 0, 2, 1u << 16, EndMarker::kWith);
  for (uint32_t seed = 100; seed < 140; ++seed) {
    Outcome o = DecodeStream(stream, kRandom, seed);
    ASSERT_EQ(o.result, 1) << "seed " << seed;
    ASSERT_TRUE(o.output == Corpora()[0].data) << "seed " << seed;
  }
}

TEST(LiblzmaStreams, EveryTruncatedPrefixGivesAPrefixOfTheOutput) {
  Bytes data = TextCorpus(3000, 3);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 1u << 16, EndMarker::kWith);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    Bytes prefix(stream.begin(), stream.begin() + cut);
    Outcome o = DecodeStream(prefix, cut % 2 ? kWhole : kRandom, cut, 5000);
    ASSERT_EQ(o.result, 0) << "cut " << cut;
    ASSERT_LE(o.output.size(), data.size());
    ASSERT_TRUE(std::equal(o.output.begin(), o.output.end(), data.begin()))
        << "cut " << cut;
  }
}

TEST(LiblzmaStreams, TwoRecordsInAlternationDecodeLikeEachAlone) {
  const Bytes& textData = Corpora()[0].data;
  const Bytes& randomData = Corpora()[1].data;
  Bytes streams[2] = {
      LiblzmaStream(textData, 3, 0, 2, 1u << 20, EndMarker::kWith),
      LiblzmaStream(randomData, 0, 2, 0, 4096, EndMarker::kWith)};
  const Bytes* expected[2] = {&textData, &randomData};
  Decoder d[2];
  Bytes out[2] = {Bytes(textData.size()), Bytes(randomData.size())};
  size_t fed[2] = {0, 0}, written[2] = {0, 0};
  int result[2] = {0, 0};
  std::mt19937 rng(5);
  while (result[0] == 0 || result[1] == 0) {
    for (int i = 0; i < 2; ++i) {
      if (result[i] != 0) continue;
      Stream& s = d[i].strm;
      if (s.avail_in == 0) {
        size_t piece =
            std::min<size_t>(1 + rng() % 700, streams[i].size() - fed[i]);
        s.next_in = streams[i].data() + fed[i];
        s.avail_in = static_cast<uint32_t>(piece);
        fed[i] += piece;
      }
      uint32_t room = static_cast<uint32_t>(
          std::min<size_t>(rng() % 900, out[i].size() - written[i]));
      s.next_out = out[i].data() + written[i];
      s.avail_out = room;
      result[i] = s.Decode();
      ASSERT_NE(result[i], -1);
      if (result[i] == 0) written[i] += room - s.avail_out;
    }
  }
  EXPECT_TRUE(out[0] == *expected[0]);
  EXPECT_TRUE(out[1] == *expected[1]);
}

// ---------------------------------------------------------------------------
// Stopping points and results.

TEST(EndMarker, ReturnsZeroThenOneForeverWithTheRecordUntouched) {
  Bytes data = TextCorpus(5000, 11);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 1u << 16, EndMarker::kWith);
  Decoder d;
  Bytes out(data.size() + 10);
  d.strm.next_in = stream.data();
  d.strm.avail_in = static_cast<uint32_t>(stream.size());
  d.strm.next_out = out.data();
  // The window ends exactly at the last byte: the same call still consumes
  // the end marker.
  d.strm.avail_out = static_cast<uint32_t>(data.size());
  ASSERT_EQ(d.strm.Decode(), 0);
  EXPECT_EQ(d.strm.avail_in, 0u);
  EXPECT_EQ(d.strm.avail_out, 0u);
  EXPECT_TRUE(d.strm.AtEnd());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));

  d.strm.avail_out = 10;
  Record saved = Snapshot(d.strm);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d.strm.Decode(), 1);
    ExpectSameRecord(Snapshot(d.strm), saved);
  }
}

TEST(EndMarker, StreamWithoutOneNeverReturnsOne) {
  Bytes data = TextCorpus(5000, 12);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 1u << 16, EndMarker::kWithout);
  Decoder d;
  Bytes out(data.size() + 100);
  d.strm.next_in = stream.data();
  d.strm.avail_in = static_cast<uint32_t>(stream.size());
  d.strm.next_out = out.data();
  d.strm.avail_out = static_cast<uint32_t>(out.size());
  ASSERT_EQ(d.strm.Decode(), 0);
  EXPECT_EQ(d.strm.avail_out, 100u);
  for (int i = 0; i < 3; ++i) {
    Record saved = Snapshot(d.strm);
    ASSERT_EQ(d.strm.Decode(), 0);
    EXPECT_EQ(d.strm.avail_out, 100u);
    EXPECT_EQ(StateOf(d.strm).totalOut, data.size());
    EXPECT_EQ(StateOf(d.strm).mode, saved.state.mode);
  }
}

TEST(Stopping, EmptyFirstInputChangesNothing) {
  Decoder d;
  uint8_t out[16];
  d.strm.next_out = out;
  d.strm.avail_out = sizeof out;
  Record saved = Snapshot(d.strm);
  EXPECT_EQ(d.strm.Decode(), 0);
  ExpectSameRecord(Snapshot(d.strm), saved);
}

TEST(Stopping, ZeroOutputWindowReadsTheFirstPacketAndHoldsItsByte) {
  Bytes data = TextCorpus(2000, 13);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 1u << 16, EndMarker::kWith);
  Decoder d;
  d.strm.next_in = stream.data();
  d.strm.avail_in = static_cast<uint32_t>(stream.size());
  uint8_t unused = 0;
  d.strm.next_out = &unused;
  d.strm.avail_out = 0;
  ASSERT_EQ(d.strm.Decode(), 0);
  size_t consumed = stream.size() - d.strm.avail_in;
  EXPECT_GE(consumed, 10u);  // header and range-decoder bytes at least
  EXPECT_LT(consumed, 16u);  // but no more than one literal's worth
  EXPECT_EQ(StateOf(d.strm).mode, 26);  // the literal waits for room
  EXPECT_EQ(StateOf(d.strm).prevByte, data[0]);
  EXPECT_EQ(StateOf(d.strm).totalOut, 0u);

  // A second zero-window call makes no progress.
  Record saved = Snapshot(d.strm);
  ASSERT_EQ(d.strm.Decode(), 0);
  ExpectSameRecord(Snapshot(d.strm), saved);

  Bytes out(data.size());
  d.strm.next_out = out.data();
  d.strm.avail_out = static_cast<uint32_t>(out.size());
  ASSERT_EQ(d.strm.Decode(), 0);
  EXPECT_TRUE(out == data);
}

TEST(Stopping, RecordHoldingAnUnknownModeIsRefused) {
  // 6 and 23 are steps that never stop; 29 and -1 are no step at all.
  for (int32_t mode : {6, 23, 29, -1}) {
    Decoder d;
    StateOf(d.strm).mode = mode;
    uint8_t in[8] = {};
    d.strm.next_in = in;
    d.strm.avail_in = sizeof in;
    Record saved = Snapshot(d.strm);
    EXPECT_EQ(d.strm.Decode(), -1) << "mode " << mode;
    ExpectSameRecord(Snapshot(d.strm), saved);
  }
}

// ---------------------------------------------------------------------------
// The header.

TEST(Header, PropertiesAbove224AreRefusedForGood) {
  for (int props = 225; props <= 255; ++props) {
    Decoder d;
    uint8_t in[10] = {static_cast<uint8_t>(props), 0, 0, 1, 0};
    d.strm.next_in = in;
    d.strm.avail_in = sizeof in;
    ASSERT_EQ(d.strm.Decode(), -1) << props;
    EXPECT_EQ(d.strm.avail_in, sizeof in);
    EXPECT_EQ(StateOf(d.strm).probs, nullptr);
    Record saved = Snapshot(d.strm);
    ASSERT_EQ(d.strm.Decode(), -1) << props;
    ExpectSameRecord(Snapshot(d.strm), saved);
  }
}

// Every properties byte, 224 (lc 8, lp 4, pb 4) included, decodes a stream of
// literals; liblzma's encoder stops at lc + lp = 4.
TEST(Header, EveryValidPropertiesByteDecodesLiterals) {
  Bytes text = TextCorpus(1500, 14);
  for (uint32_t props = 0; props <= 224; ++props) {
    uint32_t lc = props % 9, lp = (props / 9) % 5, pb = props / 45;
    PacketWriter w(lc, lp, pb, 4096);
    for (uint8_t b : text) w.Literal(b);
    w.EndMarker();
    Bytes stream = w.Finish();
    ASSERT_EQ(stream[0], props);
    Outcome o = DecodeStream(stream, props % 2 ? kRandom : kByteByByte, props);
    ASSERT_EQ(o.result, 1) << "props " << props;
    ASSERT_TRUE(o.output == text) << "props " << props;
  }
}

TEST(Header, DictionaryIsBoundedByTheOutputBound) {
  struct Case {
    uint32_t header;
    uint32_t bound;  // 0xFFFFFFFF: none stated
    uint32_t dictSize;
  };
  const Case cases[] = {
      {1536u << 20, 3000, 4096},  // huge header, small member
      {1536u << 20, 200000, 200000},
      {0xFFFFFFFF, 0, 4096},  // an empty member
      {0, 0xFFFFFFFF, 4096},  // size 0 gets the minimum
      {100, 0xFFFFFFFF, 4096},
      {1u << 16, 1u << 20, 1u << 16},  // the header is the smaller
      {1u << 20, 0xFFFFFFFF, 1u << 20},
  };
  for (const Case& c : cases) {
    Decoder d;
    if (c.bound != 0xFFFFFFFF) d.strm.SetOutputBound(c.bound);
    uint8_t in[10] = {93, static_cast<uint8_t>(c.header),
                      static_cast<uint8_t>(c.header >> 8),
                      static_cast<uint8_t>(c.header >> 16),
                      static_cast<uint8_t>(c.header >> 24)};
    d.strm.next_in = in;
    d.strm.avail_in = sizeof in;
    ASSERT_EQ(d.strm.Decode(), 0);
    EXPECT_EQ(d.strm.avail_in, 0u);
    EXPECT_EQ(d.strm.DictionarySize(), c.dictSize)
        << "header " << c.header << " bound " << c.bound;
    EXPECT_NE(StateOf(d.strm).dict.buffer, nullptr);
  }
}

TEST(Header, HugeHeaderDictionaryDecodesASmallMemberWithTheBound) {
  Bytes data = TextCorpus(30000, 15);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 1u << 16, EndMarker::kWith);
  uint32_t huge = 1536u << 20;
  for (int i = 0; i < 4; ++i) stream[1 + i] = (huge >> (8 * i)) & 0xFF;
  Decoder d;
  d.strm.SetOutputBound(static_cast<uint32_t>(data.size()));
  Outcome o = Feed(&d.strm, stream, kChannel, 1, data.size());
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.output == data);
  EXPECT_EQ(d.strm.DictionarySize(), data.size());
}

// ---------------------------------------------------------------------------
// Packets and their data checks.

TEST(Packets, LongestMatchAtBackOffsetOneRepeatsTheLastByte) {
  PacketWriter w(3, 0, 2, 4096);
  w.Literal('x');
  w.Match(1, 273);
  w.Literal('y');
  w.EndMarker();
  Bytes stream = w.Finish();
  Bytes expected(1 + 273, 'x');
  expected.push_back('y');
  ASSERT_TRUE(w.Expected() == expected);
  for (const Division& div : {kWhole, kByteByByte, kRandom}) {
    Outcome o = DecodeStream(stream, div);
    EXPECT_EQ(o.result, 1) << div.name;
    EXPECT_TRUE(o.output == expected) << div.name;
  }
}

// Random packets of every kind, far and near, across a small dictionary's
// wrap, for a spread of lc, lp and pb.
TEST(Packets, RandomPacketsOfEveryKindDecode) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    uint32_t lc = rng() % 9, lp = rng() % 5, pb = rng() % 5;
    PacketWriter w(lc, lp, pb, 4096);
    w.Literal(static_cast<uint8_t>(rng()));
    while (w.Expected().size() < 20000) {
      uint32_t held =
          static_cast<uint32_t>(std::min<size_t>(w.Expected().size(), 4096));
      uint32_t len = 2 + (rng() % 4 == 0 ? rng() % 272 : rng() % 8);
      switch (rng() % 6) {
        case 0:
        case 1:
          w.Literal(static_cast<uint8_t>(rng() % 4 ? 'a' + rng() % 8 : rng()));
          break;
        case 2:
          w.Match(1 + rng() % held, len);
          break;
        case 3:
          w.Match(1 + rng() % std::min<uint32_t>(held, 16), len);
          break;
        case 4:
          w.ShortRep();
          break;
        case 5: {
          int which = static_cast<int>(rng() % 4);
          if (w.Rep(which) <= held) w.RepMatch(which, len);
          break;
        }
      }
    }
    bool end = seed % 2;
    if (end) w.EndMarker();
    Bytes stream = w.Finish();
    for (const Division& div : {kWhole, kByteByByte, kRandom, kChannel}) {
      Outcome o = DecodeStream(stream, div, seed,
                               w.Expected().size() + (end ? 1000 : 0));
      ASSERT_EQ(o.result, end ? 1 : 0) << "seed " << seed << " " << div.name;
      ASSERT_TRUE(o.output == w.Expected())
          << "seed " << seed << " " << div.name;
    }
  }
}

// Decodes `stream` in every division until the decoder refuses it. Every
// byte before the bad packet must have been delivered, and the failure must
// hold: later calls, even with fresh input and room, return -1 and touch
// nothing, neither the record nor the model and history it holds.
void ExpectPacketsRefused(const Bytes& stream, const Bytes& good,
                          uint32_t outputBound = 0xFFFFFFFF) {
  for (const Division& div : {kWhole, kByteByByte, kRandom, kChannel}) {
    SCOPED_TRACE(div.name);
    Decoder d;
    if (outputBound != 0xFFFFFFFF) d.strm.SetOutputBound(outputBound);
    Outcome o = Feed(&d.strm, stream, div, 3, good.size() + 1000);
    ASSERT_EQ(o.result, -1);
    EXPECT_TRUE(o.output == good)
        << "delivered " << o.output.size() << " of " << good.size();

    uint8_t more[64] = {1, 2, 3};
    uint8_t room[64];
    d.strm.next_in = more;
    d.strm.avail_in = sizeof more;
    d.strm.next_out = room;
    d.strm.avail_out = sizeof room;
    Record saved = Snapshot(d.strm);
    const DecoderState& held = saved.state;
    Bytes probs(reinterpret_cast<uint8_t*>(held.probs),
                reinterpret_cast<uint8_t*>(held.probs) + held.probsSize);
    Bytes history(held.dict.buffer, held.dict.buffer + held.dict.allocated);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(d.strm.Decode(), -1);
      ExpectSameRecord(Snapshot(d.strm), saved);
      EXPECT_EQ(std::memcmp(held.probs, probs.data(), probs.size()), 0);
      EXPECT_EQ(std::memcmp(held.dict.buffer, history.data(), history.size()),
                0);
    }
  }
}

TEST(Packets, ShortRepAsFirstPacketIsRefused) {
  PacketWriter w(3, 0, 2, 4096);
  w.ShortRep();
  w.Literal('a');
  ExpectPacketsRefused(w.Finish(), {});
}

TEST(Packets, RepMatchAsFirstPacketIsRefused) {
  PacketWriter w(3, 0, 2, 4096);
  w.RepMatch(0, 5);
  ExpectPacketsRefused(w.Finish(), {});
}

TEST(Packets, MatchReachingBeforeTheFirstByteIsRefused) {
  PacketWriter w(3, 0, 2, 4096);
  for (char c : std::string("abcde")) w.Literal(static_cast<uint8_t>(c));
  Bytes good = w.Expected();
  w.Match(6, 3);
  ExpectPacketsRefused(w.Finish(), good);
}

TEST(Packets, MatchReachingBeyondTheDictionaryIsRefused) {
  // 5000 bytes written, 4096 held: back-offset 4096 is the oldest byte held.
  for (uint32_t back : {4096u, 4097u}) {
    PacketWriter w(0, 0, 0, 4096);
    std::mt19937 rng(back);
    for (int i = 0; i < 5000; ++i) w.Literal(static_cast<uint8_t>(rng()));
    Bytes good = w.Expected();
    w.Match(back, 10);
    w.EndMarker();
    Bytes stream = w.Finish();
    if (back == 4096) {
      Outcome o = DecodeStream(stream, kRandom);
      EXPECT_EQ(o.result, 1);
      EXPECT_TRUE(o.output == w.Expected());
    } else {
      ExpectPacketsRefused(stream, good);
    }
  }
}

TEST(Packets, OutputBoundNarrowsTheHistoryHeld) {
  // The header asks for 1 MiB; the caller promises 4000 bytes but the
  // stream reaches 5000 bytes back. The small dictionary refuses rather
  // than read outside itself.
  PacketWriter w(0, 0, 0, 1u << 20);
  for (int i = 0; i < 6000; ++i) w.Literal(static_cast<uint8_t>(i * 7));
  Bytes good = w.Expected();
  w.Match(5000, 10);
  ExpectPacketsRefused(w.Finish(), good, 4000);
}

// A long run of literals with a bad match after it, decoded with the whole
// stream and a large window: the fast loop meets the damage and must still
// hand over every byte it decoded.
TEST(Packets, FastLoopDeliversEveryByteBeforeTheDamage) {
  PacketWriter w(3, 0, 2, 1u << 16);
  std::mt19937 rng(9);
  for (int i = 0; i < 20000; ++i) {
    if (i % 7 == 6) {
      uint32_t held =
          static_cast<uint32_t>(std::min<size_t>(w.Expected().size(), 100));
      w.Match(1 + rng() % held, 2 + rng() % 30);
    } else {
      w.Literal(static_cast<uint8_t>('a' + rng() % 20));
    }
  }
  Bytes good = w.Expected();
  w.Match(static_cast<uint32_t>(good.size()) + 1, 5);
  for (int i = 0; i < 200; ++i) w.Literal('z');  // input for the fast loop
  ExpectPacketsRefused(w.Finish(), good);
}

// ---------------------------------------------------------------------------
// Memory: the dictionary grows with the output, and a refusal loses nothing.

// An allocator that counts what the record holds and refuses past `limit`.
struct CountingAllocator {
  size_t limit = SIZE_MAX;
  size_t held = 0;
  size_t peak = 0;
  int refusals = 0;

  static void* Alloc(void* opaque, void* block, size_t oldSize,
                     size_t newSize) {
    auto* a = static_cast<CountingAllocator*>(opaque);
    if (newSize == 0) {
      std::free(block);
      a->held -= oldSize;
      return nullptr;
    }
    if (a->held - oldSize + newSize > a->limit) {
      ++a->refusals;
      return nullptr;
    }
    void* p = std::realloc(block, newSize);
    if (!p) return nullptr;
    a->held = a->held - oldSize + newSize;
    a->peak = std::max(a->peak, a->held);
    return p;
  }
};

Bytes WithHeaderDictionary(Bytes stream, uint32_t size) {
  for (int i = 0; i < 4; ++i) stream[1 + i] = (size >> (8 * i)) & 0xFF;
  return stream;
}

TEST(Memory, DictionaryGrowsWithTheOutputNotTheHeader) {
  Bytes data = TextCorpus(60000, 21);
  // The header asks for 1.5 GiB and no output bound narrows it.
  Bytes stream = WithHeaderDictionary(
      LiblzmaStream(data, 3, 0, 2, 1u << 16, EndMarker::kWith), 1536u << 20);
  for (const Division& div : {kWhole, kRandom, kChannel}) {
    CountingAllocator a;
    Decoder d;
    d.strm.SetAllocator(CountingAllocator::Alloc, &a);
    Outcome o = Feed(&d.strm, stream, div, 4, data.size() + 100);
    EXPECT_EQ(o.result, 1) << div.name;
    EXPECT_TRUE(o.output == data) << div.name;
    EXPECT_EQ(d.strm.DictionarySize(), 1536u << 20);
    // Probabilities (16 KB) and a dictionary within twice the output.
    EXPECT_LE(a.peak, 16000 + 2 * data.size() + 100) << div.name;
    d.strm.Reset();
    EXPECT_EQ(a.held, 0u) << div.name;
  }
}

TEST(Memory, FullyGrownDictionaryWrapsAsAlways) {
  // 4 KiB of history over 60000 bytes: the buffer reaches its full size
  // early and the ring wraps many times.
  Bytes data = TextCorpus(60000, 22);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 4096, EndMarker::kWith);
  CountingAllocator a;
  Decoder d;
  d.strm.SetAllocator(CountingAllocator::Alloc, &a);
  Outcome o = Feed(&d.strm, stream, kRandom, 5, data.size() + 100);
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.output == data);
  EXPECT_EQ(StateOf(d.strm).dict.allocated, 4096u + 32);
}

// Each limit refuses at a different step: the probability array, the first
// piece of the dictionary, a later growth. The refused call keeps every byte
// it decoded; once the limit is lifted the stream carries on to its end.
TEST(Memory, RefusedMemoryLosesNothingAndTheStreamCarriesOn) {
  Bytes data = TextCorpus(60000, 23);
  Bytes stream = LiblzmaStream(data, 3, 0, 2, 1u << 20, EndMarker::kWith);
  for (size_t limit : {size_t{0}, size_t{5000}, size_t{20000}, size_t{40000}}) {
    for (uint32_t window : {1u, 4096u, 1u << 20}) {
      SCOPED_TRACE(testing::Message()
                   << "limit " << limit << " window " << window);
      CountingAllocator a;
      a.limit = limit;
      Decoder d;
      d.strm.SetAllocator(CountingAllocator::Alloc, &a);
      d.strm.next_in = stream.data();
      d.strm.avail_in = static_cast<uint32_t>(stream.size());
      Bytes out(data.size());
      size_t written = 0;
      int result = 0;
      bool refused = false;
      while (result == 0 && written < out.size()) {
        uint32_t room = static_cast<uint32_t>(
            std::min<size_t>(window, out.size() - written));
        d.strm.next_out = out.data() + written;
        d.strm.avail_out = room;
        uint32_t inBefore = d.strm.avail_in;
        result = d.strm.Decode();
        written += room - d.strm.avail_out;
        if (result == -2) {
          ASSERT_FALSE(refused) << "refused again after the limit was lifted";
          refused = true;
          if (limit < 16000) {
            EXPECT_EQ(d.strm.avail_in, inBefore);  // the header stays unread
          }
          ASSERT_TRUE(
              std::equal(out.begin(), out.begin() + written, data.begin()));
          a.limit = SIZE_MAX;
          result = 0;
        }
      }
      EXPECT_TRUE(refused);
      EXPECT_EQ(written, data.size());
      EXPECT_TRUE(out == data);
    }
  }
}

}  // namespace
}  // namespace lzma
