// Test-only: archives built byte by byte the way the format describes them,
// independently of the reader and of the runtime's writers, for the
// GoogleTest files of the archive layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace crapvfs {

// `text` in a NUL-filled field of `size` bytes, cut when longer.
inline std::string Field(const std::string& text, size_t size) {
  std::string field(size, '\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), size));
  return field;
}

struct ArchiveBuilder {
  std::string bytes;
  int64_t firstHeader = -1;

  explicit ArchiveBuilder(std::string prefix = "") : bytes(std::move(prefix)) {}

  // A member whose stored data is `data`; its uncompressed size is the
  // data's unless given.
  ArchiveBuilder& Member(const std::string& name, const std::string& data,
                         char method = '0', int64_t uncompressedSize = -1,
                         int mtime = 1000) {
    if (firstHeader < 0) firstHeader = bytes.size();
    std::string header = "FILE";
    header += method;
    header += '0';
    header += Field(name, 128);
    header += Field(
        std::to_string(uncompressedSize < 0 ? data.size() : uncompressedSize),
        12);
    header += Field(std::to_string(data.size()), 12);
    header += Field(std::to_string(mtime), 12);
    header += std::string(86, '\0');
    bytes += header + data;
    return *this;
  }

  // The archive closed by its end record, pointing at the first member (or
  // at `firstHeaderOverride`).
  std::string End(int64_t firstHeaderOverride = -1) const {
    int64_t first = firstHeaderOverride >= 0 ? firstHeaderOverride
                    : firstHeader >= 0       ? firstHeader
                                             : bytes.size();
    std::string end = "CRAP";
    end += std::string(2, '\0');
    end += Field(std::to_string(first), 250);
    return bytes + end;
  }
};

}  // namespace crapvfs
