// libFuzzer target for the ELF reader (crapvfs/elf_dynamic.h). Every input
// is read as a library: the reader must never read outside it (the reads
// are checked here, and the sanitizers watch the rest), and what it gives
// back must come from the input: each name is a string the input holds.
//
// Run: make fuzz, then
//   build-fuzz/fuzz/elf/elf_fuzz -max_len=4096 fuzz/elf/corpus
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "crapvfs/elf_dynamic.h"

namespace {

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "elf_fuzz: %s\n", why);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  crapvfs::ElfDynamic facts;
  packshell::Status status = crapvfs::ReadElfDynamic(
      [&](uint64_t offset, void* buffer, size_t want) {
        if (offset > size || want > size - offset) {
          Fail("read outside the file");
        }
        std::memcpy(buffer, data + offset, want);
        return true;
      },
      size, &facts);
  if (!status.ok()) return 0;
  auto fromInput = [&](const std::string& name) {
    if (!name.empty() && input.find(name) == std::string_view::npos) {
      Fail("a name the input does not hold");
    }
  };
  fromInput(facts.soname);
  for (const std::string& name : facts.needed) fromInput(name);
  for (const std::string& part : facts.runpath) fromInput(part);
  return 0;
}
