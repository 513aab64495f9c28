// Reading a library's dynamic section (elf_dynamic.h).
#include "crapvfs/elf_dynamic.h"

#include <elf.h>

#include <cstring>

#include "common/error_codes.h"

namespace crapvfs {

namespace codes = packshell::codes;

namespace {

using packshell::Status;

// Bounds on the tables read, far above what any library has: a damaged or
// hostile header cannot make the reader allocate without limit.
constexpr uint64_t kMaxProgramHeaders = 4096;
constexpr uint64_t kMaxDynamicBytes = 1 << 20;
constexpr uint64_t kMaxStringTableBytes = 16 << 20;

Status Damaged(const char* what) {
  return Status::Error(codes::kElfDamaged,
                       std::string("damaged ELF file: ") + what);
}

// The file's fields in its own byte order and width.
class Fields {
 public:
  Fields(bool bigEndian, bool wide) : bigEndian_(bigEndian), wide_(wide) {}

  bool wide() const { return wide_; }

  uint64_t Unsigned(const unsigned char* at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) {
      const size_t index = bigEndian_ ? i : width - 1 - i;
      value = (value << 8) | at[index];
    }
    return value;
  }
  uint16_t Half(const unsigned char* at) const {
    return static_cast<uint16_t>(Unsigned(at, 2));
  }
  uint64_t Word(const unsigned char* at) const { return Unsigned(at, 4); }
  // An address, offset or size: 8 bytes in a 64-bit file, 4 in a 32-bit one.
  uint64_t Address(const unsigned char* at) const {
    return Unsigned(at, wide_ ? 8 : 4);
  }

 private:
  bool bigEndian_;
  bool wide_;
};

struct Segment {
  uint64_t offset;
  uint64_t vaddr;
  uint64_t fileSize;
};

// True when [offset, offset + size) lies within a file of `fileSize` bytes.
bool Within(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// The file offset of the address `vaddr`, through the load segment that
// holds `size` bytes from it.
bool FileOffsetOf(const std::vector<Segment>& loads, uint64_t vaddr,
                  uint64_t size, uint64_t* offset) {
  for (const Segment& load : loads) {
    if (vaddr >= load.vaddr && vaddr - load.vaddr <= load.fileSize &&
        size <= load.fileSize - (vaddr - load.vaddr)) {
      *offset = load.offset + (vaddr - load.vaddr);
      return true;
    }
  }
  return false;
}

// The NUL-terminated string at `at` in the string table.
bool StringAt(const std::string& table, uint64_t at, std::string* text) {
  if (at >= table.size()) return false;
  const size_t end = table.find('\0', at);
  if (end == std::string::npos) return false;
  text->assign(table, at, end - at);
  return true;
}

std::vector<std::string> SplitPath(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

}  // namespace

Status ReadElfDynamic(const ElfReadAt& readAt, uint64_t fileSize,
                      ElfDynamic* facts) {
  *facts = ElfDynamic{};
  unsigned char ident[EI_NIDENT];
  if (fileSize < SELFMAG || !readAt(0, ident, SELFMAG) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return Status::Error(codes::kElfNotElf, "not an ELF file");
  }
  // The magic and less: an ELF file cut short, not some other file.
  if (fileSize < sizeof ident || !readAt(0, ident, sizeof ident)) {
    return Damaged("header cut short");
  }
  if ((ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) ||
      (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)) {
    return Damaged("unknown class or byte order");
  }
  const Fields fields(ident[EI_DATA] == ELFDATA2MSB,
                      ident[EI_CLASS] == ELFCLASS64);
  facts->elfClass = fields.wide() ? 64 : 32;

  // The header fields after e_ident, by class.
  unsigned char header[sizeof(Elf64_Ehdr)];
  const size_t headerSize =
      fields.wide() ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (!Within(0, headerSize, fileSize) || !readAt(0, header, headerSize)) {
    return Damaged("header cut short");
  }
  facts->machine = fields.Half(header + 18);  // e_machine, both classes
  const uint64_t phoff = fields.Address(header + (fields.wide() ? 32 : 28));
  const size_t phentsizeAt = fields.wide() ? 54 : 42;
  const uint64_t phentsize = fields.Half(header + phentsizeAt);
  const uint64_t phnum = fields.Half(header + phentsizeAt + 2);
  const uint64_t wantEntry =
      fields.wide() ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  if (phnum == 0) return Status();  // nothing is loaded, nothing is needed
  if (phentsize != wantEntry || phnum > kMaxProgramHeaders ||
      !Within(phoff, phnum * phentsize, fileSize)) {
    return Damaged("program headers outside the file");
  }
  std::vector<unsigned char> table(phnum * phentsize);
  if (!readAt(phoff, table.data(), table.size())) {
    return Damaged("program headers cannot be read");
  }

  std::vector<Segment> loads;
  bool haveDynamic = false;
  Segment dynamic{};
  for (uint64_t i = 0; i < phnum; i++) {
    const unsigned char* entry = table.data() + i * phentsize;
    const uint64_t type = fields.Word(entry);
    // p_offset, p_vaddr and p_filesz sit at different places by class.
    Segment segment;
    if (fields.wide()) {
      segment = {fields.Address(entry + 8), fields.Address(entry + 16),
                 fields.Address(entry + 32)};
    } else {
      segment = {fields.Address(entry + 4), fields.Address(entry + 8),
                 fields.Address(entry + 16)};
    }
    if (type == PT_LOAD) loads.push_back(segment);
    if (type == PT_DYNAMIC && !haveDynamic) {
      haveDynamic = true;
      dynamic = segment;
    }
  }
  if (!haveDynamic || dynamic.fileSize == 0) return Status();
  if (dynamic.fileSize > kMaxDynamicBytes ||
      !Within(dynamic.offset, dynamic.fileSize, fileSize)) {
    return Damaged("dynamic section outside the file");
  }
  std::vector<unsigned char> entries(dynamic.fileSize);
  if (!readAt(dynamic.offset, entries.data(), entries.size())) {
    return Damaged("dynamic section cannot be read");
  }

  // The entries name strings by offset into a table found by address, so
  // they are gathered first and read once the table is.
  const size_t entrySize = fields.wide() ? 16 : 8;
  const size_t width = fields.wide() ? 8 : 4;
  uint64_t stringTable = 0, stringTableSize = 0;
  bool haveStringTable = false;
  int64_t soname = -1, runpath = -1, rpath = -1;
  std::vector<uint64_t> needed;
  for (size_t at = 0; at + entrySize <= entries.size(); at += entrySize) {
    const uint64_t tag = fields.Unsigned(&entries[at], width);
    const uint64_t value = fields.Unsigned(&entries[at + width], width);
    if (tag == DT_NULL) break;
    switch (tag) {
      case DT_NEEDED:
        needed.push_back(value);
        break;
      case DT_SONAME:
        soname = static_cast<int64_t>(value);
        break;
      case DT_RUNPATH:
        runpath = static_cast<int64_t>(value);
        break;
      case DT_RPATH:
        rpath = static_cast<int64_t>(value);
        break;
      case DT_STRTAB:
        stringTable = value;
        haveStringTable = true;
        break;
      case DT_STRSZ:
        stringTableSize = value;
        break;
      default:
        break;
    }
  }
  if (needed.empty() && soname < 0 && runpath < 0 && rpath < 0) {
    return Status();
  }
  uint64_t tableOffset = 0;
  if (!haveStringTable || stringTableSize == 0 ||
      stringTableSize > kMaxStringTableBytes ||
      !FileOffsetOf(loads, stringTable, stringTableSize, &tableOffset) ||
      !Within(tableOffset, stringTableSize, fileSize)) {
    return Damaged("string table outside the file");
  }
  std::string strings(stringTableSize, '\0');
  if (!readAt(tableOffset, strings.data(), strings.size())) {
    return Damaged("string table cannot be read");
  }

  std::string text;
  for (uint64_t at : needed) {
    if (!StringAt(strings, at, &text)) return Damaged("name outside its table");
    facts->needed.push_back(text);
  }
  if (soname >= 0) {
    if (!StringAt(strings, soname, &facts->soname)) {
      return Damaged("name outside its table");
    }
  }
  // The loader ignores DT_RPATH where DT_RUNPATH is given.
  const int64_t searchPath = runpath >= 0 ? runpath : rpath;
  if (searchPath >= 0) {
    if (!StringAt(strings, searchPath, &text)) {
      return Damaged("name outside its table");
    }
    if (!text.empty()) facts->runpath = SplitPath(text);
  }
  return Status();
}

std::string ElfMachineName(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "arm";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390";
    default:
      return "EM_" + std::to_string(machine);
  }
}

}  // namespace crapvfs
