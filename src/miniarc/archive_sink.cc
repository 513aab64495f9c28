// The descriptor sink, the write loop every writer shares, and the keeping
// of overwritten bytes.
#include "miniarc/archive_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace miniarc {

ssize_t DescriptorSink::Write(const char* data, size_t length) {
  return write(fd_, data, length);
}
ssize_t DescriptorSink::WriteAt(const char* data, size_t length,
                                int64_t offset) {
  return pwrite(fd_, data, length, offset);
}
ssize_t DescriptorSink::ReadAt(char* buffer, size_t length, int64_t offset) {
  return pread(fd_, buffer, length, offset);
}
ssize_t DescriptorSink::CopyFrom(int inFd, size_t length) {
  return copy_file_range(inFd, nullptr, fd_, nullptr, length, 0);
}
int DescriptorSink::Truncate(int64_t length) { return ftruncate(fd_, length); }
int64_t DescriptorSink::Seek(int64_t offset, int whence) {
  return lseek(fd_, offset, whence);
}

// A write that makes no progress without an error (which a regular file
// never does) counts as an I/O error rather than being retried for ever.
bool WriteAll(ArchiveSink* sink, const char* data, size_t length,
              size_t* written, int64_t offset) {
  while (length > 0) {
    ssize_t n = offset < 0 ? sink->Write(data, length)
                           : sink->WriteAt(data, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
    if (written) *written += static_cast<size_t>(n);
  }
  return true;
}

bool WriteDescriptor(int fd, const char* data, size_t length, size_t* written,
                     int64_t offset) {
  DescriptorSink sink(fd);
  return WriteAll(&sink, data, length, written, offset);
}

OverwrittenBytes::~OverwrittenBytes() {
  if (spillFd_ >= 0) close(spillFd_);
}

void OverwrittenBytes::Reset(int64_t start, int64_t fileLength) {
  start_ = start;
  savedEnd_ = start;
  fileLength_ = fileLength;
  memory_.clear();
  if (spillFd_ >= 0 && ftruncate(spillFd_, 0) != 0) {
    close(spillFd_);
    spillFd_ = -1;
  }
}

bool OverwrittenBytes::Save(ArchiveSink* file, int64_t offset, int64_t length) {
  // Writes run on from the start; a write that began beyond the bytes saved
  // would leave a gap, which is saved too (its bytes are the same again
  // when restored).
  int64_t end = std::min(offset + length, fileLength_);
  if (offset < start_ || end <= savedEnd_) return true;
  char buffer[1 << 14];
  while (savedEnd_ < end) {
    int toRead = static_cast<int>(
        std::min<int64_t>(end - savedEnd_, sizeof buffer));
    ssize_t got = file->ReadAt(buffer, static_cast<size_t>(toRead), savedEnd_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      // The file is shorter than it was: nothing more of it to cover.
      fileLength_ = savedEnd_;
      return true;
    }
    size_t count = static_cast<size_t>(got);
    int64_t inMemory = savedEnd_ - start_;
    if (inMemory < kMemoryLimit) {
      count = std::min<size_t>(count, kMemoryLimit - inMemory);
      memory_.append(buffer, count);
    } else {
      if (spillFd_ < 0) {
        const char* dir = getenv("TMPDIR");
        if (!dir || !*dir) dir = "/tmp";
        spillFd_ = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
        if (spillFd_ < 0 && errno == EOPNOTSUPP) {
          // A filesystem without unnamed files: a named one, unlinked at
          // once.
          std::string name = std::string(dir) + "/.miniarc-XXXXXX";
          spillFd_ = mkostemp(name.data(), O_CLOEXEC);
          if (spillFd_ >= 0) unlink(name.c_str());
        }
        if (spillFd_ < 0) return false;
      }
      if (!WriteDescriptor(spillFd_, buffer, count, nullptr,
                           inMemory - kMemoryLimit)) {
        return false;
      }
    }
    savedEnd_ += static_cast<int64_t>(count);
  }
  return true;
}

bool OverwrittenBytes::Restore(ArchiveSink* file) {
  if (!WriteAll(file, memory_.data(), memory_.size(), nullptr, start_)) {
    return false;
  }
  char buffer[1 << 14];
  for (int64_t at = start_ + static_cast<int64_t>(memory_.size());
       at < savedEnd_;) {
    int64_t spillOffset = at - start_ - kMemoryLimit;
    ssize_t got =
        pread(spillFd_, buffer,
              static_cast<size_t>(std::min<int64_t>(savedEnd_ - at,
                                                    sizeof buffer)),
              spillOffset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    if (!WriteAll(file, buffer, static_cast<size_t>(got), nullptr, at)) {
      return false;
    }
    at += got;
  }
  return true;
}
}  // namespace miniarc
