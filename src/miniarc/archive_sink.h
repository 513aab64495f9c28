// Where the writers' bytes go: the archive file behind a script's channel,
// reached through its descriptor, or, in the writers' tests, a file in
// memory that fails where the test says. Also what every write keeps of the
// bytes it covers, so that a failed call can give them back. Nothing here
// knows Tcl.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace miniarc {

// The archive file as the writers see it. Every operation has the system
// call's contract: a count, or -1 with errno set.
class ArchiveSink {
 public:
  // write(2) at the file's offset, which moves on by the count.
  virtual ssize_t Write(const char* data, size_t length) = 0;
  // pwrite(2) at `offset`; the file's offset stays.
  virtual ssize_t WriteAt(const char* data, size_t length, int64_t offset) = 0;
  // pread(2) at `offset`; the file's offset stays.
  virtual ssize_t ReadAt(char* buffer, size_t length, int64_t offset) = 0;
  // copy_file_range(2) from `inFd`'s offset to the file's: 0 or -1 when
  // nothing was copied (the input ended, or the kernel declines).
  virtual ssize_t CopyFrom(int inFd, size_t length) = 0;
  // ftruncate(2): 0 or -1.
  virtual int Truncate(int64_t length) = 0;
  // lseek(2): the new offset, or -1.
  virtual int64_t Seek(int64_t offset, int whence) = 0;

 protected:
  ~ArchiveSink() = default;
};

// The sink of a file descriptor, which stays the caller's to close.
class DescriptorSink final : public ArchiveSink {
 public:
  explicit DescriptorSink(int fd = -1) : fd_(fd) {}

  ssize_t Write(const char* data, size_t length) override;
  ssize_t WriteAt(const char* data, size_t length, int64_t offset) override;
  ssize_t ReadAt(char* buffer, size_t length, int64_t offset) override;
  ssize_t CopyFrom(int inFd, size_t length) override;
  int Truncate(int64_t length) override;
  int64_t Seek(int64_t offset, int whence) override;

 private:
  int fd_;
};

// All `length` bytes to `sink` at its offset, or at `offset` when it is not
// negative, retrying short writes and interruptions. False with errno set.
// `*written`, when given, grows by the bytes that reached the file, also
// when the call fails.
bool WriteAll(ArchiveSink* sink, const char* data, size_t length,
              size_t* written = nullptr, int64_t offset = -1);

// WriteAll to the descriptor `fd`.
bool WriteDescriptor(int fd, const char* data, size_t length,
                     size_t* written = nullptr, int64_t offset = -1);

// The bytes of an archive file that a call's writes replace, kept until the
// call ends so that a failure can put them back. A call writes one
// contiguous range from its start; each write saves, just before it goes
// out, whatever of the file's old bytes it is about to cover. The first
// kMemoryLimit bytes are held in memory (the append workflow covers only
// the 256-byte end record); beyond that they go to an unnamed temporary
// file, so that memory stays bounded whatever the file's size.
class OverwrittenBytes {
 public:
  static constexpr int64_t kMemoryLimit = 1 << 20;

  OverwrittenBytes() = default;
  OverwrittenBytes(const OverwrittenBytes&) = delete;
  OverwrittenBytes& operator=(const OverwrittenBytes&) = delete;
  ~OverwrittenBytes();

  // Starts afresh for a call writing from `start` into a file of
  // `fileLength` bytes: only bytes below `fileLength` exist to be saved.
  void Reset(int64_t start, int64_t fileLength);

  // Saves the old bytes of `file` that a write of `length` bytes at
  // `offset` will cover, those not saved already. False with errno set when
  // they cannot be read or kept: the write must then not happen.
  bool Save(ArchiveSink* file, int64_t offset, int64_t length);

  // Writes every saved byte back where it came from. False with errno set.
  bool Restore(ArchiveSink* file);

 private:
  int64_t start_ = 0;
  int64_t savedEnd_ = 0;    // the bytes of [start_, savedEnd_) are saved
  int64_t fileLength_ = 0;  // nothing at or beyond it needs saving
  std::string memory_;      // the first saved bytes, from start_
  int spillFd_ = -1;        // the rest, from start_ + kMemoryLimit
};

}  // namespace miniarc
