// Encoding LZMA members with liblzma; see lzma_encoder.h for the form.
#include "miniarc/lzma_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/error_codes.h"

namespace miniarc {
namespace {

// The .lzma form: properties (1), dictionary size (4), uncompressed size
// (8). The members keep the first five bytes.
constexpr uint64_t kKeptHeaderBytes = 5;
// The eight uncompressed-size bytes that follow the five kept ones in liblzma's output; Code drops
// output bytes 5 through 12 of each stream.
constexpr uint64_t kCutHeaderBytes = 8;

}  // namespace

// Both memory codes become ENOMEM, so callers report a system error; any other code except
// LZMA_OPTIONS_ERROR keeps its number in the message.
packshell::Status LzmaError(lzma_ret code) {
  using packshell::Status;
  switch (code) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      return Status::Errno(ENOMEM, "unexpected lzma error: not enough memory");
    case LZMA_OPTIONS_ERROR:
      return Status::Error(packshell::codes::kLzmaOptions,
                           "unexpected lzma error: unsupported options");
    default:
      return Status::Error(
          packshell::codes::kLzmaFailed,
          "unexpected lzma error: code " + std::to_string(code));
  }
}

uint32_t LzmaMemberEncoder::DictionaryFor(uint64_t memberSize,
                                          uint32_t presetDictionary) {
  // Doubles from the minimum until the member fits or the preset's size is reached: for 5000 bytes
  // at 8 MiB, 4096 becomes 8192 and the loop stops.
  uint64_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < memberSize && dictionary < presetDictionary) {
    dictionary <<= 1;
  }
  // The cap handles a preset size that is not a power of two or is below the minimum; a 1024-byte
  // preset still gives 4096.
  return static_cast<uint32_t>(std::min<uint64_t>(
      dictionary, std::max<uint32_t>(presetDictionary, LZMA_DICT_SIZE_MIN)));
}

lzma_ret LzmaMemberEncoder::Start(uint64_t memberSize, uint32_t preset) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) return LZMA_OPTIONS_ERROR;
  options.dict_size = DictionaryFor(memberSize, options.dict_size);
  // Zeroed before coding, because Code places the cut window by this count of liblzma's own output
  // bytes.
  producedByEncoder_ = 0;
  return lzma_alone_encoder(&stream_, &options);
}

lzma_ret LzmaMemberEncoder::Code(const uint8_t** in, size_t* inSize,
                                 uint8_t* out, size_t outSize, size_t* written,
                                 bool finish) {
  stream_.next_in = *in;
  stream_.avail_in = *inSize;
  stream_.next_out = out;
  stream_.avail_out = outSize;
  lzma_ret result = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
  *in = stream_.next_in;
  *inSize = stream_.avail_in;
  size_t produced = outSize - stream_.avail_out;
  // Cut the size field wherever it falls in this piece of output.
  uint64_t start = producedByEncoder_;
  // Example: after 3 bytes, a 20-byte piece gives cutFrom 5 and cutTo 13, so at is 2 and length is
  // 8. The 10 bytes after the field move down, and 12 remain.
  uint64_t cutFrom = std::max(start, kKeptHeaderBytes);
  uint64_t cutTo =
      std::min(start + produced, kKeptHeaderBytes + kCutHeaderBytes);
  if (cutFrom < cutTo) {
    size_t at = static_cast<size_t>(cutFrom - start);
    size_t length = static_cast<size_t>(cutTo - cutFrom);
    std::memmove(out + at, out + at + length, produced - at - length);
    produced -= length;
  }
  // Advances by the uncut count, so a field split over several calls is removed one piece at a
  // time.
  producedByEncoder_ = start + (outSize - stream_.avail_out);
  *written = produced;
  return result;
}

}  // namespace miniarc
