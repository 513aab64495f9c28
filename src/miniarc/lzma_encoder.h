// LZMA member data as the runtime's decoder reads it: the properties byte,
// the four-byte dictionary size, then the range-coded data closed by the end
// marker. liblzma's encoder makes the classic .lzma form, which has eight
// bytes of uncompressed size after the dictionary size; they are cut out of
// the output as it passes.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace miniarc {

// The writers' failure for liblzma's error `code`: ENOMEM when memory ran
// out, else {MINIARC LZMA OPTIONS} or {MINIARC LZMA FAILED}.
packshell::Status LzmaError(lzma_ret code);

class LzmaMemberEncoder {
 public:
  LzmaMemberEncoder() = default;
  ~LzmaMemberEncoder() { lzma_end(&stream_); }
  LzmaMemberEncoder(const LzmaMemberEncoder&) = delete;
  LzmaMemberEncoder& operator=(const LzmaMemberEncoder&) = delete;

  // The history a member of `memberSize` bytes needs: the smallest power of
  // two that holds the whole member, at least 4 KiB and at most the
  // preset's own dictionary. A reader then never needs more memory than the
  // member, whatever the preset.
  static uint32_t DictionaryFor(uint64_t memberSize, uint32_t presetDictionary);

  // Begins a stream for a member of `memberSize` bytes at `preset` (0 to
  // 9). LZMA_OK, or liblzma's error (LZMA_MEM_ERROR, LZMA_OPTIONS_ERROR).
  lzma_ret Start(uint64_t memberSize, uint32_t preset);

  // Compresses from `*in` (`*inSize` bytes, both advanced) into `out`
  // (room for `outSize` bytes); `*written` receives the bytes produced.
  // With `finish` set the input given is the last; LZMA_STREAM_END then
  // says that all output has been produced. Otherwise LZMA_OK, or
  // liblzma's error.
  lzma_ret Code(const uint8_t** in, size_t* inSize, uint8_t* out,
                size_t outSize, size_t* written, bool finish);

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  uint64_t producedByEncoder_ = 0;  // bytes of the .lzma form seen so far
};

}  // namespace miniarc
