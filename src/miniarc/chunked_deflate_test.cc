// The chunked deflater against zlib's inflate: every size around the chunk
// boundaries at several levels inflates back to the input, with the CRC and
// length of the input, and the bytes are the same whatever the number of
// workers and however the reads divide the input. Failed reads and writes
// end the run with their errno; the workers leave signals to the calling
// thread.
#include "miniarc/chunked_deflate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace miniarc {
namespace {

constexpr size_t kChunk = kDeflateChunkSize;

// Words with a sprinkle of random bytes: compressible, but not so much that
// a chunk's matches all sit within it.
std::string Text(size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"proc ",   "set ",      "archive ",
                                       "member ", "runtime\n", "} {\n"};
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % 6];
    if (rng() % 8 == 0) text += static_cast<char>(rng());
  }
  text.resize(size);
  return text;
}

// One run of a deflater over `input`, with verbs that damage either side:
// reads give at most `readPiece` bytes; the `failRead`th read fails with EIO
// and the `failWrite`th write with ENOSPC (0: none).
struct DeflateRun {
  explicit DeflateRun(std::string text, size_t piece = kChunk)
      : input(std::move(text)), readPiece(piece) {}

  std::string input;
  size_t readPiece = kChunk;
  int failRead = 0;
  int failWrite = 0;
  // What the run did.
  packshell::Status status;  // what the run returned
  std::string output;
  uint32_t crc = 0;
  uint64_t length = 0;
  int reads = 0;
  int writes = 0;

  void Go(int level, int workers) {
    ChunkedDeflater deflater(level, workers);
    EXPECT_EQ(deflater.Init(), Z_OK);
    size_t at = 0;
    status = deflater.Run(
        [&](char* buffer, int toRead, int* count) {
          if (++reads == failRead) {
            return packshell::Status::Errno(EIO, "read failed");
          }
          size_t n = std::min(
              {input.size() - at, static_cast<size_t>(toRead), readPiece});
          std::memcpy(buffer, input.data() + at, n);
          at += n;
          *count = static_cast<int>(n);
          return packshell::Status();
        },
        [&](const char* data, size_t count) {
          if (++writes == failWrite) {
            return packshell::Status::Errno(ENOSPC, "write failed");
          }
          output.append(data, count);
          return packshell::Status();
        });
    crc = deflater.crc();
    length = deflater.length();
  }
};

DeflateRun Deflate(const std::string& input, int level, int workers,
                   size_t readPiece = kChunk) {
  DeflateRun run(input, readPiece);
  run.Go(level, workers);
  return run;
}

// zlib's inflate of a raw deflate stream, which must end exactly at the end
// of `stream`; "<bad: ...>" otherwise.
std::string Inflate(const std::string& stream) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char piece[1 << 16];
  int code;
  do {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    code = inflate(&z, Z_NO_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
  } while (code == Z_OK);
  bool whole = code == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<bad: " + std::to_string(code) + ">";
}

TEST(ChunkedDeflate, EverySizeInflatesBackAndIsTheSameWhateverTheWorkers) {
  const size_t sizes[] = {0,          1,          kChunk - 1,     kChunk,
                          kChunk + 1, 2 * kChunk, 3 * kChunk + 17};
  for (size_t size : sizes) {
    std::string input = Text(size);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(input.data()),
              static_cast<uInt>(input.size())));
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE("size " + std::to_string(size) + " level " +
                   std::to_string(level));
      DeflateRun alone = Deflate(input, level, 0);
      ASSERT_TRUE(alone.status.ok());
      EXPECT_EQ(Inflate(alone.output), input);
      EXPECT_EQ(alone.crc, crc);
      EXPECT_EQ(alone.length, size);
      for (int workers : {1, 3}) {
        DeflateRun pooled = Deflate(input, level, workers);
        ASSERT_TRUE(pooled.status.ok());
        EXPECT_TRUE(pooled.output == alone.output) << workers << " workers";
        EXPECT_EQ(pooled.crc, crc);
      }
    }
  }
}

TEST(ChunkedDeflate, ReadsOfAnySizeGiveTheSameBytes) {
  std::string input = Text(2 * kChunk + 5000);
  DeflateRun whole = Deflate(input, 6, 2);
  for (size_t piece : {size_t{1000}, size_t{4093}, kChunk - 1}) {
    DeflateRun pieces = Deflate(input, 6, 2, piece);
    EXPECT_TRUE(pieces.output == whole.output) << "reads of " << piece;
  }
}

TEST(ChunkedDeflate, EachChunkMatchesIntoTheOneBefore) {
  // A random block of 20 KiB, repeated over six chunks: compressed once,
  // then matched (some 6 KiB of matches of 258 bytes). A chunk that could
  // not see the one before would spend the block's size again at its start.
  std::mt19937 rng(3);
  std::string block(20 << 10, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  std::string input;
  while (input.size() < 6 * kChunk) input += block;
  DeflateRun result = Deflate(input, 6, 2);
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(Inflate(result.output), input);
  EXPECT_LT(result.output.size(), 2 * block.size());
}

TEST(ChunkedDeflate, AFailedReadOrWriteEndsTheRunWithItsStatus) {
  struct Case {
    int failRead;
    int failWrite;
    const char* message;
    int errorCode;
  };
  const Case cases[] = {{4, 0, "read failed", EIO},
                        {0, 2, "write failed", ENOSPC}};
  for (int workers : {0, 3}) {
    for (const Case& c : cases) {
      DeflateRun run(Text(6 * kChunk));
      run.failRead = c.failRead;
      run.failWrite = c.failWrite;
      run.Go(6, workers);
      EXPECT_EQ(run.status.message(), c.message) << workers << " workers";
      EXPECT_EQ(run.status.errnoValue(), c.errorCode);
      // Nothing more is read or written after the failure.
      EXPECT_EQ(c.failRead ? run.reads : run.writes,
                c.failRead ? c.failRead : c.failWrite);
    }
  }
}

// The blocked signals of each thread of the process but the calling one,
// from /proc: the "SigBlk:" line of each task's status, in hexadecimal.
std::vector<unsigned long long> OtherThreadsBlocked() {
  std::vector<unsigned long long> masks;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return masks;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name +
                         "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
        masks.push_back(std::stoull(line.substr(7), nullptr, 16));
      }
    }
  }
  closedir(tasks);
  return masks;
}

TEST(ChunkedDeflate, WorkersLeaveSignalsToTheCallingThread) {
  std::string input = Text(4 * kChunk);
  ChunkedDeflater deflater(6, 3);
  ASSERT_EQ(deflater.Init(), Z_OK);
  size_t at = 0;
  std::vector<unsigned long long> seen;
  deflater.Run(
      [&](char* buffer, int toRead, int* count) {
        // The workers start after the first chunk.
        if (at > 0 && seen.empty()) seen = OtherThreadsBlocked();
        size_t n = std::min(input.size() - at, static_cast<size_t>(toRead));
        std::memcpy(buffer, input.data() + at, n);
        at += n;
        *count = static_cast<int>(n);
        return packshell::Status();
      },
      [](const char*, size_t) { return packshell::Status(); });
  // The three workers (a sanitizer may have a thread of its own).
  const unsigned long long wanted =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) |
      (1ull << (SIGUSR1 - 1)) | (1ull << (SIGPIPE - 1));
  EXPECT_GE(std::count_if(seen.begin(), seen.end(),
                          [&](unsigned long long mask) {
                            return (mask & wanted) == wanted;
                          }),
            3);
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGUSR1)) << "the caller's mask is kept";
}

}  // namespace
}  // namespace miniarc
