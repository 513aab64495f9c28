// The streaming member writer against an archive file in memory that fails
// its nth write: outright, after a short write, or at the header written
// back over the member's start. Whichever write fails, taking the call back
// leaves the file as it was, byte for byte and in length; when none fails,
// the member is whole.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "crapvfs/archive_format.h"
#include "miniarc/archive_channel.h"
#include "miniarc/archive_sink.h"
#include "miniarc/member_writer.h"
#include "miniarc/messages.h"

namespace miniarc {
namespace {

// A file in memory whose nth write from the start (Write or WriteAt) fails
// with ENOSPC, or, when `shortFirst` is set, takes half its bytes and lets
// the write that retries the rest fail. Later writes succeed, as they would
// once the disk has room again, so that the undo can be checked.
class FailingMemoryFile final : public ArchiveSink {
 public:
  FailingMemoryFile(std::string bytes, int failAt, bool shortFirst)
      : bytes_(std::move(bytes)), failAt_(failAt), shortFirst_(shortFirst) {}

  ssize_t Write(const char* data, size_t length) override {
    ssize_t n = Put(data, length, position_, false);
    if (n > 0) position_ += n;
    return n;
  }
  ssize_t WriteAt(const char* data, size_t length, int64_t offset) override {
    return Put(data, length, offset, true);
  }
  ssize_t ReadAt(char* buffer, size_t length, int64_t offset) override {
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    size_t count = std::min(length, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes_.data() + offset, count);
    return static_cast<ssize_t>(count);
  }
  ssize_t CopyFrom(int, size_t) override {
    errno = EXDEV;
    return -1;
  }
  int Truncate(int64_t length) override {
    bytes_.resize(static_cast<size_t>(length));
    return 0;
  }
  int64_t Seek(int64_t offset, int whence) override {
    position_ = whence == SEEK_SET   ? offset
                : whence == SEEK_CUR ? position_ + offset
                                     : static_cast<int64_t>(bytes_.size()) + offset;
    return position_;
  }

  const std::string& bytes() const { return bytes_; }
  int64_t position() const { return position_; }
  int writes() const { return writes_; }
  bool failed() const { return failed_; }
  bool failedWriteBack() const { return failedWriteBack_; }

 private:
  ssize_t Put(const char* data, size_t length, int64_t offset, bool at) {
    ++writes_;
    if (writes_ == failAt_) {
      if (shortFirst_ && length > 1) {
        length /= 2;
        ++failAt_;  // the retry of the rest
      } else {
        failed_ = true;
        failedWriteBack_ = at;
        errno = ENOSPC;
        return -1;
      }
    }
    size_t end = static_cast<size_t>(offset) + length;
    if (bytes_.size() < end) bytes_.resize(end);
    std::memcpy(&bytes_[static_cast<size_t>(offset)], data, length);
    return static_cast<ssize_t>(length);
  }

  std::string bytes_;
  int64_t position_ = 0;
  int failAt_;
  bool shortFirst_;
  int writes_ = 0;
  bool failed_ = false;
  bool failedWriteBack_ = false;
};

class MemorySource final : public MemberSource {
 public:
  explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
  int Read(char* buffer, int toRead) override {
    size_t count = std::min(static_cast<size_t>(toRead), bytes_.size() - read_);
    std::memcpy(buffer, bytes_.data() + read_, count);
    read_ += count;
    return static_cast<int>(count);
  }
  int KernelCopyDescriptor() const override { return -1; }

 private:
  const std::string& bytes_;
  size_t read_ = 0;
};

// Bytes that neither method shrinks much, so that the member takes many
// writes.
std::string NoisyBytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

std::string Inflated(std::string_view data, size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  inflateInit2(&stream, -15);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int code = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  return code == Z_STREAM_END ? out : std::string("(damaged)");
}

struct Case {
  const char* label;
  crapvfs::MemberMethod method;
  size_t oldSize;    // the archive file before the call
  int64_t start;     // where the member begins in it
  size_t inputSize;  // the file added
  int bufferSize;
};

// Appended over an end record; written over older members inside the file,
// partly and wholly covered; and more than the bytes kept in memory
// overwritten, so that the rest comes back from the spill file.
const Case kCases[] = {
    {"stored, over the end record", crapvfs::kMethodStored, 3000, 3000 - 256,
     20000, 2048},
    {"stored, inside the file", crapvfs::kMethodStored, 60000, 1000, 20000,
     2048},
    {"deflate, inside the file", crapvfs::kMethodDeflate, 60000, 1000, 20000,
     2048},
    {"deflate, past the old end", crapvfs::kMethodDeflate, 8000, 1000, 20000,
     2048},
    {"lzma, over the end record", crapvfs::kMethodLzma, 3000, 3000 - 256,
     20000, 2048},
    {"stored, more than a MiB covered", crapvfs::kMethodStored, 1600000, 0,
     1500000, 1 << 16},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class MemberWriterFailure : public testing::TestWithParam<Case> {};

TEST_P(MemberWriterFailure, EveryFailedWriteIsTakenBackWhole) {
  const Case& c = GetParam();
  const std::string old = NoisyBytes(c.oldSize, 7);
  const std::string input = NoisyBytes(c.inputSize, 11);
  Workspace workspace;
  StreamSettings settings{c.method == crapvfs::kMethodLzma ? 0 : 1,
                          c.bufferSize, static_cast<int64_t>(input.size())};
  bool sawShort = false, sawWriteBack = false;
  for (bool shortFirst : {false, true}) {
    for (int failAt = 1;; ++failAt) {
      SCOPED_TRACE(testing::Message() << "write " << failAt
                                      << (shortFirst ? ", short first" : ""));
      FailingMemoryFile file(old, failAt, shortFirst);
      ArchiveChannel archive;
      archive.name = "memory";
      archive.sink = &file;
      archive.start = c.start;
      archive.originalLength = static_cast<int64_t>(old.size());
      archive.overwritten.Reset(archive.start, archive.originalLength);
      file.Seek(c.start, SEEK_SET);

      Status prepared = PrepareStream(&workspace, c.method, settings);
      ASSERT_TRUE(prepared.ok()) << prepared.message();
      MemorySource source(input);
      crapvfs::MemberFields fields{"member.bin", c.method, 0, 0, 5};
      int64_t dataBytes = 0;
      Status status = StreamMember(&workspace, &archive, "member.bin", &source,
                                   settings, &fields, &dataBytes);
      if (status.ok()) {
        // Past the last write: nothing failed, and the member is whole.
        ASSERT_FALSE(file.failed());
        ASSERT_GT(failAt, 2);
        const std::string& bytes = file.bytes();
        ASSERT_EQ(file.position(), c.start + crapvfs::kRecordSize + dataBytes);
        EXPECT_EQ(bytes.compare(0, static_cast<size_t>(c.start), old, 0,
                                static_cast<size_t>(c.start)),
                  0);
        std::string_view data(bytes.data() + c.start + crapvfs::kRecordSize,
                              static_cast<size_t>(dataBytes));
        if (c.method == crapvfs::kMethodStored) {
          EXPECT_TRUE(data == input);
        } else if (c.method == crapvfs::kMethodDeflate) {
          EXPECT_TRUE(Inflated(data, input.size()) == input);
        }
        EXPECT_EQ(std::memcmp(bytes.data() + c.start, "FILE", 4), 0);
        break;
      }
      EXPECT_EQ(status.message(),
                "error writing \"memory\": no space left on device");
      EXPECT_TRUE(status.IsSystem());
      EXPECT_EQ(status.errnoValue(), ENOSPC);
      ASSERT_TRUE(file.failed());
      sawShort |= shortFirst;
      sawWriteBack |= file.failedWriteBack();
      UndoWrites(&archive);
      ASSERT_TRUE(file.bytes() == old) << "length " << file.bytes().size();
      ASSERT_EQ(file.position(), c.start);
    }
  }
  EXPECT_TRUE(sawShort);
  // A member larger than the buffer has its header written back last.
  EXPECT_TRUE(sawWriteBack);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemberWriterFailure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p)))
                               name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace miniarc
