// The member reader over an archive in memory, with verbs that damage it:
// flipped bytes, members and archive files cut short, source reads that
// fail, and a small memory budget. Deflate streams come from zlib and LZMA
// streams from liblzma, independently of the reader's decoders.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crapvfs/core.h"

namespace crapvfs {
namespace {

// An archive file in memory. Reads follow ArchiveSource's contract: short
// only where the (visible) file ends.
class FakeSource : public ArchiveSource {
 public:
  std::string file;
  int64_t visibleSize = -1;  // the file seen cut to this length; -1 whole
  int failNth = -1;          // this read (counting from 0) fails
  bool failAll = false;
  int failErrno = EIO;
  int reads = 0;

  int ReadAt(int64_t offset, char* buffer, int count) override {
    int n = reads++;
    if (failAll || n == failNth) {
      errno = failErrno;
      return -1;
    }
    int64_t end =
        visibleSize < 0 ? static_cast<int64_t>(file.size()) : visibleSize;
    if (offset >= end) return 0;
    int got = static_cast<int>(std::min<int64_t>(count, end - offset));
    std::memcpy(buffer, file.data() + offset, got);
    return got;
  }
};

std::string TextData(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"member", "channel", "archive", "of",
                                       "the",    "reader",  "byte",    "seek",
                                       "and",    "Tcl",     "window",  "data"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % 12];
    text += rng() % 9 ? " " : "\n";
  }
  text.resize(size);
  return text;
}

std::string RawDeflate(const std::string& data) {
  z_stream z = {};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The member form: the classic .lzma header less its 8 size bytes.
std::string LzmaMember(const std::string& data, uint32_t headerDictionary = 0) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(strm.total_out);
  lzma_end(&strm);
  out.erase(5, 8);
  if (headerDictionary != 0) {
    for (int i = 0; i < 4; ++i)
      out[1 + i] = static_cast<char>(headerDictionary >> (8 * i));
  }
  return out;
}

const char* MethodName(int method) {
  return method == kMethodStored    ? "stored"
         : method == kMethodDeflate ? "deflate"
                                    : "lzma";
}

constexpr int kMethods[] = {kMethodStored, kMethodDeflate, kMethodLzma};

// What a script reading to the end or the first failure sees.
struct Outcome {
  std::string bytes;
  int error = 0;     // 0 when the member's end was reached
  int position = 0;  // where the failure came
};

Outcome ReadToFailure(MemberReader& reader, int request) {
  Outcome o;
  std::vector<char> buffer(request);
  for (;;) {
    int errorCode;
    int got = reader.Read(buffer.data(), request, &errorCode);
    if (got < 0) {
      o.error = errorCode;
      o.position = reader.position();
      return o;
    }
    if (got == 0) return o;
    o.bytes.append(buffer.data(), got);
  }
}

class MemberReaderTest : public testing::Test {
 protected:
  // Lays `data` out as one member of `method` behind some unrelated bytes.
  void Build(int method, const std::string& data,
             uint32_t headerDictionary = 0) {
    data_ = data;
    std::string stored = method == kMethodDeflate ? RawDeflate(data)
                         : method == kMethodLzma
                             ? LzmaMember(data, headerDictionary)
                             : data;
    source_.file = std::string(300, 'P') + stored + std::string(256, 'E');
    member_ = {method, 300, static_cast<int>(stored.size()),
               static_cast<int>(data.size())};
  }

  MemberReader& Open() {
    reader_ = std::make_unique<MemberReader>(source_, member_, budget_);
    EXPECT_EQ(reader_->Start(), 0);
    return *reader_;
  }

  void FlipByte(int k) { source_.file[300 + k] ^= 0x55; }
  // The member's own data ends after `n` bytes; the file goes on.
  void TruncateMember(int n) { member_.compressedSize = n; }
  // The archive file ends after `n` bytes of the member's data.
  void CutArchive(int n) { source_.visibleSize = 300 + n; }
  void FailNthRead(int n) { source_.failNth = n; }

  std::string data_;
  FakeSource source_;
  MemberExtent member_ = {};
  DecoderBudget budget_{kLzmaBudget};
  std::unique_ptr<MemberReader> reader_;
};

TEST_F(MemberReaderTest, EveryMethodReadsItsDataInAnyRequestSize) {
  for (int method : kMethods) {
    Build(method, TextData(100000, 1));
    for (int request : {1, 7, 4096, 65536, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << MethodName(method) << " " << request);
      MemberReader& reader = Open();
      Outcome o = ReadToFailure(reader, request);
      EXPECT_EQ(o.error, 0);
      EXPECT_TRUE(o.bytes == data_);
      EXPECT_EQ(reader.position(), reader.size());
    }
  }
}

TEST_F(MemberReaderTest, SeeksLandWhereverTheyAimWithinTheMember) {
  for (int method : kMethods) {
    SCOPED_TRACE(MethodName(method));
    Build(method, TextData(60000, 2));
    MemberReader& reader = Open();
    std::mt19937 rng(method);
    char buffer[500];
    for (int i = 0; i < 60; ++i) {
      int target = static_cast<int>(rng() % 60001);
      int errorCode;
      ASSERT_EQ(reader.Seek(target, &errorCode), target);
      int got = reader.Read(buffer, sizeof buffer, &errorCode);
      int expected = std::min<int>(sizeof buffer, 60000 - target);
      ASSERT_EQ(got, expected) << "at " << target;
      ASSERT_EQ(std::string(buffer, got), data_.substr(target, got));
    }
  }
}

TEST_F(MemberReaderTest, SeeksToNegativeTargetsAreEINVALAndMoveNothing) {
  for (int method : kMethods) {
    Build(method, TextData(3000, 3));
    MemberReader& reader = Open();
    char buffer[100];
    int errorCode;
    ASSERT_EQ(reader.Read(buffer, 100, &errorCode), 100);
    for (int64_t target : {int64_t{-1}, int64_t{-3001}, -(int64_t{1} << 40)}) {
      EXPECT_EQ(reader.Seek(target, &errorCode), -1);
      EXPECT_EQ(errorCode, EINVAL);
      EXPECT_EQ(reader.position(), 100);
    }
    ASSERT_EQ(reader.Read(buffer, 100, &errorCode), 100);
    EXPECT_EQ(std::string(buffer, 100), data_.substr(100, 100));
  }
}

// As on a native file: the position is where the seek put it, reads there
// are the member's end, and neither the seek nor those reads touch the
// archive. The decoder keeps its place, so coming back costs no decoding.
TEST_F(MemberReaderTest, SeeksPastTheEndDecodeNothingAndReadTheEnd) {
  for (int method : kMethods) {
    SCOPED_TRACE(MethodName(method));
    Build(method, TextData(3000, 3));
    MemberReader& reader = Open();
    char buffer[100];
    int errorCode;
    ASSERT_EQ(reader.Read(buffer, 100, &errorCode), 100);
    int readsBefore = source_.reads;
    for (int64_t target : {int64_t{3001}, int64_t{1} << 40}) {
      EXPECT_EQ(reader.Seek(target, &errorCode), target);
      EXPECT_EQ(errorCode, 0);
      EXPECT_EQ(reader.position(), target);
      EXPECT_EQ(reader.Read(buffer, 100, &errorCode), 0);
      EXPECT_EQ(errorCode, 0);
    }
    EXPECT_EQ(source_.reads, readsBefore);
    ASSERT_EQ(reader.Seek(100, &errorCode), 100);
    EXPECT_EQ(source_.reads, readsBefore);
    ASSERT_EQ(reader.Read(buffer, 100, &errorCode), 100);
    EXPECT_EQ(std::string(buffer, 100), data_.substr(100, 100));
  }
}

// Damage is no obstacle to a seek that lands past the end, and a seek back
// meets it again.
TEST_F(MemberReaderTest, SeeksPastTheEndOfDamagedDataSucceed) {
  for (int method : {kMethodDeflate, kMethodLzma}) {
    SCOPED_TRACE(MethodName(method));
    Build(method, TextData(3000, 3));
    TruncateMember(member_.compressedSize / 2);
    MemberReader& reader = Open();
    Outcome o = ReadToFailure(reader, 4096);
    ASSERT_EQ(o.error, EIO);
    int errorCode;
    EXPECT_EQ(reader.Seek(5000, &errorCode), 5000);
    char buffer[10];
    EXPECT_EQ(reader.Read(buffer, 10, &errorCode), 0);
    EXPECT_EQ(reader.Seek(0, &errorCode), 0);
    EXPECT_EQ(ReadToFailure(reader, 4096).bytes, o.bytes);
  }
}

// The member's data cut at every length: every byte that the cut leaves
// decodable is delivered, then EIO at exactly that position, which holds
// for later reads without another archive read; a seek back reads again.
// (A compressed stream may end in bytes that no output needs.)
TEST_F(MemberReaderTest, EveryTruncatedMemberDeliversAPrefixThenHoldsEIO) {
  for (int method : kMethods) {
    Build(method, TextData(3000, 4));
    int full = member_.compressedSize;
    for (int cut = 0; cut < full; ++cut) {
      SCOPED_TRACE(testing::Message() << MethodName(method) << " cut " << cut);
      TruncateMember(cut);
      MemberReader& reader = Open();
      Outcome o = ReadToFailure(reader, cut % 2 ? 4096 : 333);
      if (o.error == 0 && method != kMethodStored) {
        ASSERT_TRUE(o.bytes == data_);
        continue;
      }
      ASSERT_EQ(o.error, EIO);
      ASSERT_LT(o.bytes.size(), data_.size());
      ASSERT_EQ(o.bytes, data_.substr(0, o.bytes.size()));
      ASSERT_EQ(o.position, static_cast<int>(o.bytes.size()));
      if (method == kMethodStored) {
        ASSERT_EQ(o.position, cut);
      }

      int reads = source_.reads;
      char byte;
      int errorCode;
      ASSERT_EQ(reader.Read(&byte, 1, &errorCode), -1);
      ASSERT_EQ(errorCode, EIO);
      ASSERT_EQ(source_.reads, reads);
      ASSERT_EQ(reader.Seek(0, &errorCode), 0);
      ASSERT_EQ(ReadToFailure(reader, 1000).bytes, o.bytes);
    }
    TruncateMember(full);
  }
}

// Damage that still decodes goes unnoticed (no method has a check value);
// what is noticed must come at a position, hold there, and be the same
// after a seek back: never a crash, never a read past the member.
TEST_F(MemberReaderTest, FlippedBytesFailAtAStablePositionOrGoUnnoticed) {
  for (int method : {kMethodDeflate, kMethodLzma}) {
    Build(method, TextData(3000, 5));
    std::string pristine = source_.file;
    for (int k = 0; k < member_.compressedSize; ++k) {
      SCOPED_TRACE(testing::Message() << MethodName(method) << " byte " << k);
      source_.file = pristine;
      FlipByte(k);
      MemberReader& reader = Open();
      Outcome first = ReadToFailure(reader, 700);
      if (first.error == 0) {
        ASSERT_EQ(first.bytes.size(), data_.size());
        continue;
      }
      ASSERT_EQ(first.error, EIO);
      ASSERT_EQ(first.position, static_cast<int>(first.bytes.size()));
      int errorCode;
      ASSERT_EQ(reader.Seek(0, &errorCode), 0);
      Outcome again = ReadToFailure(reader, 1);
      ASSERT_EQ(again.error, EIO);
      ASSERT_EQ(again.bytes, first.bytes);
    }
  }
}

// A source read that fails: the bytes before it are delivered, the source's
// own errno comes at the next read, and the read after that carries on as
// if nothing had happened.
TEST_F(MemberReaderTest, FailedSourceReadsAreReportedOnceAndRetried) {
  for (int method : kMethods) {
    Build(method, TextData(300000, 6));
    // Every read the member takes fails once, in turn.
    for (int n = 0;; ++n) {
      SCOPED_TRACE(testing::Message() << MethodName(method) << " read " << n);
      source_.reads = 0;
      FailNthRead(n);
      source_.failErrno = EACCES;
      MemberReader& reader = Open();
      Outcome o = ReadToFailure(reader, method == kMethodStored ? 9000 : 40000);
      if (o.error == 0) {
        ASSERT_GT(n, 1);
        ASSERT_TRUE(o.bytes == data_);
        break;
      }
      ASSERT_EQ(o.error, EACCES);
      ASSERT_EQ(o.bytes, data_.substr(0, o.bytes.size()));
      Outcome rest = ReadToFailure(reader, 5000);
      EXPECT_EQ(rest.error, 0);
      EXPECT_TRUE(o.bytes + rest.bytes == data_);
    }
    FailNthRead(-1);
  }
}

TEST_F(MemberReaderTest, ArchiveCutShortThenRestoredReadsOn) {
  for (int method : kMethods) {
    Build(method, TextData(100000, 7));
    for (int cut :
         {0, 1, 100, member_.compressedSize / 2, member_.compressedSize - 1}) {
      SCOPED_TRACE(testing::Message() << MethodName(method) << " cut " << cut);
      CutArchive(cut);
      MemberReader& reader = Open();
      Outcome o = ReadToFailure(reader, 3000);
      ASSERT_EQ(o.bytes, data_.substr(0, o.bytes.size()));
      if (o.error == 0 && method != kMethodStored) continue;  // see above
      ASSERT_EQ(o.error, EIO);
      CutArchive(static_cast<int>(source_.file.size()) - 300);
      Outcome rest = ReadToFailure(reader, 3000);
      EXPECT_EQ(rest.error, 0);
      EXPECT_TRUE(o.bytes + rest.bytes == data_);
    }
  }
}

TEST_F(MemberReaderTest, ForwardSeekOverDamageStopsWhereGoodDataEnds) {
  for (int method : {kMethodDeflate, kMethodLzma}) {
    Build(method, TextData(20000, 8));
    TruncateMember(member_.compressedSize / 2);
    MemberReader& reader = Open();
    Outcome whole = ReadToFailure(reader, 1000);
    int errorCode;
    ASSERT_EQ(reader.Seek(0, &errorCode), 0);
    EXPECT_EQ(reader.Seek(19000, &errorCode), -1);
    EXPECT_EQ(errorCode, EIO);
    EXPECT_EQ(reader.position(), whole.position);
    // Where it stands (tell) costs nothing and keeps the failure.
    EXPECT_EQ(reader.Seek(whole.position, &errorCode), whole.position);
    char byte;
    EXPECT_EQ(reader.Read(&byte, 1, &errorCode), -1);
    EXPECT_EQ(errorCode, EIO);
  }
}

// Two LZMA members under a budget that holds one of them whole: the second
// is refused with ENOMEM while the first holds its memory, and reads the
// whole member once the first has let it go.
TEST_F(MemberReaderTest, RefusedMemoryIsENOMEMAndTheReaderGoesOnOnceFreed) {
  DecoderBudget budget(220 << 10);
  std::string data = TextData(200000, 9);
  Build(kMethodLzma, data, 1u << 20);
  auto first = std::make_unique<MemberReader>(source_, member_, budget);
  MemberReader second(source_, member_, budget);
  ASSERT_EQ(first->Start(), 0);
  ASSERT_EQ(second.Start(), 0);

  std::vector<char> buffer(150000);
  int errorCode;
  ASSERT_EQ(first->Read(buffer.data(), 150000, &errorCode), 150000);
  EXPECT_EQ(std::string(buffer.data(), 150000), data.substr(0, 150000));
  EXPECT_LE(budget.inUse(), size_t{220} << 10);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(second.Read(buffer.data(), 1000, &errorCode), -1);
    EXPECT_EQ(errorCode, ENOMEM);
    EXPECT_EQ(second.position(), 0);
  }

  first.reset();
  Outcome all = ReadToFailure(second, 4096);
  EXPECT_EQ(all.error, 0);
  EXPECT_TRUE(all.bytes == data);
}

TEST_F(MemberReaderTest, DictionaryBombStaysWithinTheBudget) {
  // 4 MiB of zeros whose header asks for a 4 GiB dictionary: the history
  // grows with the output until the budget refuses it.
  DecoderBudget budget(1 << 20);
  std::string zeros(4 << 20, '\0');
  Build(kMethodLzma, zeros, 0xFFFFFFFF);
  MemberReader reader(source_, member_, budget);
  ASSERT_EQ(reader.Start(), 0);
  Outcome o = ReadToFailure(reader, 65536);
  EXPECT_EQ(o.error, ENOMEM);
  EXPECT_GT(o.bytes.size(), size_t{256} << 10);
  EXPECT_LT(o.bytes.size(), size_t{1} << 20);
  EXPECT_EQ(o.bytes, zeros.substr(0, o.bytes.size()));
  EXPECT_LE(budget.inUse(), size_t{1} << 20);
}

TEST_F(MemberReaderTest, ClosedReadersGiveTheirMemoryBack) {
  DecoderBudget budget(kLzmaBudget);
  Build(kMethodLzma, TextData(50000, 10));
  {
    MemberReader reader(source_, member_, budget);
    ASSERT_EQ(reader.Start(), 0);
    char buffer[30000];
    int errorCode;
    ASSERT_EQ(reader.Read(buffer, sizeof buffer, &errorCode), 30000);
    EXPECT_GT(budget.inUse(), 30000u);
    ASSERT_EQ(reader.Seek(10, &errorCode), 10);  // a restart frees and grows
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace crapvfs
