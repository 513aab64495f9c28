// Reading a library's dynamic section (elf_dynamic.h).
#include "crapvfs/elf_dynamic.h"

#include <elf.h>

#include <cstddef>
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
constexpr size_t kMaxVersionNeeds = 65536;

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

// Where each field the reader uses sits, by class: the system's own record
// layouts give the offsets, so that no field is found by a bare number.
struct ClassLayout {
  size_t headerSize;
  size_t machine, phoff, phentsize, phnum;  // in the file header
  size_t programHeaderSize;
  size_t type, offset, vaddr, fileSize;  // in a program header
  size_t dynamicEntrySize;
};

#define PACKSHELL_ELF_LAYOUT(Ehdr, Phdr, Dyn)                              \
  ClassLayout {                                                            \
    sizeof(Ehdr), offsetof(Ehdr, e_machine), offsetof(Ehdr, e_phoff),      \
        offsetof(Ehdr, e_phentsize), offsetof(Ehdr, e_phnum), sizeof(Phdr), \
        offsetof(Phdr, p_type), offsetof(Phdr, p_offset),                  \
        offsetof(Phdr, p_vaddr), offsetof(Phdr, p_filesz), sizeof(Dyn)    \
  }
constexpr ClassLayout kLayout64 =
    PACKSHELL_ELF_LAYOUT(Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn);
constexpr ClassLayout kLayout32 =
    PACKSHELL_ELF_LAYOUT(Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn);
#undef PACKSHELL_ELF_LAYOUT

// The version-need records are laid out alike in both classes.
static_assert(sizeof(Elf32_Verneed) == sizeof(Elf64_Verneed) &&
              sizeof(Elf32_Vernaux) == sizeof(Elf64_Vernaux));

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

// One file being read: how to reach its bytes, and what the phases below
// have learnt of it so far.
struct ElfFile {
  ElfFile(const ElfReadAt& reader, uint64_t fileSize)
      : readAt(reader), size(fileSize) {}
  const ElfReadAt& readAt;
  uint64_t size;
  Fields fields{false, false};
  const ClassLayout* layout = nullptr;
  std::vector<Segment> loads;
  bool haveDynamic = false;
  Segment dynamic{};
};

// What the dynamic entries say, strings still as offsets into the table.
struct DynamicEntries {
  std::vector<uint64_t> needed;
  int64_t soname = -1, runpath = -1, rpath = -1;
  bool haveStringTable = false;
  uint64_t stringTable = 0, stringTableSize = 0;
  bool haveVersionNeeds = false;
  uint64_t versionNeeds = 0, versionNeedCount = 0;
};

// The identification: the magic, then the class and byte order that every
// later field is read in.
Status ReadIdentity(ElfFile* file, int* elfClass) {
  unsigned char ident[EI_NIDENT];
  if (file->size < SELFMAG || !file->readAt(0, ident, SELFMAG) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return Status::Error(codes::kElfNotElf, "not an ELF file");
  }
  // The magic and less: an ELF file cut short, not some other file.
  if (file->size < sizeof ident || !file->readAt(0, ident, sizeof ident)) {
    return Damaged("header cut short");
  }
  if ((ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) ||
      (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)) {
    return Damaged("unknown class or byte order");
  }
  const bool wide = ident[EI_CLASS] == ELFCLASS64;
  file->fields = Fields(ident[EI_DATA] == ELFDATA2MSB, wide);
  file->layout = wide ? &kLayout64 : &kLayout32;
  *elfClass = wide ? 64 : 32;
  return Status();
}

// The file header and the program headers it points at: the load segments,
// through which addresses become file offsets, and the dynamic segment.
Status ReadProgramHeaders(ElfFile* file, uint16_t* machine) {
  const ClassLayout& layout = *file->layout;
  const Fields& fields = file->fields;
  unsigned char header[sizeof(Elf64_Ehdr)];
  if (!Within(0, layout.headerSize, file->size) ||
      !file->readAt(0, header, layout.headerSize)) {
    return Damaged("header cut short");
  }
  *machine = fields.Half(header + layout.machine);
  const uint64_t phoff = fields.Address(header + layout.phoff);
  const uint64_t phentsize = fields.Half(header + layout.phentsize);
  const uint64_t phnum = fields.Half(header + layout.phnum);
  if (phnum == 0) return Status();  // nothing is loaded, nothing is needed
  if (phentsize != layout.programHeaderSize || phnum > kMaxProgramHeaders ||
      !Within(phoff, phnum * phentsize, file->size)) {
    return Damaged("program headers outside the file");
  }
  std::vector<unsigned char> table(phnum * phentsize);
  if (!file->readAt(phoff, table.data(), table.size())) {
    return Damaged("program headers cannot be read");
  }
  for (uint64_t i = 0; i < phnum; i++) {
    const unsigned char* entry = table.data() + i * phentsize;
    const uint64_t type = fields.Word(entry + layout.type);
    const Segment segment = {fields.Address(entry + layout.offset),
                             fields.Address(entry + layout.vaddr),
                             fields.Address(entry + layout.fileSize)};
    if (type == PT_LOAD) file->loads.push_back(segment);
    if (type == PT_DYNAMIC && !file->haveDynamic) {
      file->haveDynamic = true;
      file->dynamic = segment;
    }
  }
  return Status();
}

// The dynamic segment's entries, up to DT_NULL.
Status ReadDynamicEntries(const ElfFile& file, DynamicEntries* found) {
  const Segment& dynamic = file.dynamic;
  if (dynamic.fileSize > kMaxDynamicBytes ||
      !Within(dynamic.offset, dynamic.fileSize, file.size)) {
    return Damaged("dynamic section outside the file");
  }
  std::vector<unsigned char> entries(dynamic.fileSize);
  if (!file.readAt(dynamic.offset, entries.data(), entries.size())) {
    return Damaged("dynamic section cannot be read");
  }
  const size_t entrySize = file.layout->dynamicEntrySize;
  const size_t width = entrySize / 2;  // d_tag, then d_val
  for (size_t at = 0; at + entrySize <= entries.size(); at += entrySize) {
    const uint64_t tag = file.fields.Unsigned(&entries[at], width);
    const uint64_t value = file.fields.Unsigned(&entries[at + width], width);
    if (tag == DT_NULL) break;
    switch (tag) {
      case DT_NEEDED:
        found->needed.push_back(value);
        break;
      case DT_SONAME:
        found->soname = static_cast<int64_t>(value);
        break;
      case DT_RUNPATH:
        found->runpath = static_cast<int64_t>(value);
        break;
      case DT_RPATH:
        found->rpath = static_cast<int64_t>(value);
        break;
      case DT_STRTAB:
        found->stringTable = value;
        found->haveStringTable = true;
        break;
      case DT_STRSZ:
        found->stringTableSize = value;
        break;
      case DT_VERNEED:
        found->versionNeeds = value;
        found->haveVersionNeeds = true;
        break;
      case DT_VERNEEDNUM:
        found->versionNeedCount = value;
        break;
      default:
        break;
    }
  }
  return Status();
}

// The string table the entries point into, found by its address.
Status ReadStringTable(const ElfFile& file, const DynamicEntries& found,
                       std::string* strings) {
  uint64_t tableOffset = 0;
  if (!found.haveStringTable || found.stringTableSize == 0 ||
      found.stringTableSize > kMaxStringTableBytes ||
      !FileOffsetOf(file.loads, found.stringTable, found.stringTableSize,
                    &tableOffset) ||
      !Within(tableOffset, found.stringTableSize, file.size)) {
    return Damaged("string table outside the file");
  }
  strings->assign(found.stringTableSize, '\0');
  if (!file.readAt(tableOffset, strings->data(), strings->size())) {
    return Damaged("string table cannot be read");
  }
  return Status();
}

// Reads the record of `size` bytes at the address `vaddr`.
bool ReadRecordAt(const ElfFile& file, uint64_t vaddr, void* record,
                  size_t size) {
  uint64_t offset = 0;
  return FileOffsetOf(file.loads, vaddr, size, &offset) &&
         Within(offset, size, file.size) && file.readAt(offset, record, size);
}

// The versions of other files' symbols that the file needs (DT_VERNEED):
// a chain of one record per library, each with a chain of the versions
// needed of it. Both chains link by relative offsets a hostile file can
// point anywhere, back to themselves too: every record is read through
// the load segments, and the walk stops after kMaxVersionNeeds versions.
Status ReadVersionNeeds(const ElfFile& file, const DynamicEntries& found,
                        const std::string& strings,
                        std::vector<VersionNeed>* needs) {
  const Fields& fields = file.fields;
  uint64_t at = found.versionNeeds;
  for (uint64_t i = 0; i < found.versionNeedCount; i++) {
    unsigned char need[sizeof(Elf64_Verneed)];
    if (!ReadRecordAt(file, at, need, sizeof need)) {
      return Damaged("version needs outside the file");
    }
    std::string library;
    if (!StringAt(strings,
                  fields.Word(need + offsetof(Elf64_Verneed, vn_file)),
                  &library)) {
      return Damaged("name outside its table");
    }
    const uint64_t count = fields.Half(need + offsetof(Elf64_Verneed, vn_cnt));
    uint64_t auxAt = at + fields.Word(need + offsetof(Elf64_Verneed, vn_aux));
    for (uint64_t j = 0; j < count; j++) {
      if (needs->size() >= kMaxVersionNeeds) {
        return Damaged("too many version needs");
      }
      unsigned char aux[sizeof(Elf64_Vernaux)];
      if (!ReadRecordAt(file, auxAt, aux, sizeof aux)) {
        return Damaged("version needs outside the file");
      }
      std::string version;
      if (!StringAt(strings,
                    fields.Word(aux + offsetof(Elf64_Vernaux, vna_name)),
                    &version)) {
        return Damaged("name outside its table");
      }
      needs->push_back({library, version});
      const uint64_t next = fields.Word(aux + offsetof(Elf64_Vernaux, vna_next));
      if (next == 0) break;
      auxAt += next;
    }
    const uint64_t next = fields.Word(need + offsetof(Elf64_Verneed, vn_next));
    if (next == 0) break;
    at += next;
  }
  return Status();
}

}  // namespace

Status ReadElfDynamic(const ElfReadAt& readAt, uint64_t fileSize,
                      ElfDynamic* facts) {
  *facts = ElfDynamic{};
  ElfFile file(readAt, fileSize);
  Status status = ReadIdentity(&file, &facts->elfClass);
  if (status.ok()) status = ReadProgramHeaders(&file, &facts->machine);
  if (!status.ok() || !file.haveDynamic || file.dynamic.fileSize == 0) {
    return status;
  }
  DynamicEntries found;
  status = ReadDynamicEntries(file, &found);
  if (!status.ok()) return status;
  if (found.needed.empty() && found.soname < 0 && found.runpath < 0 &&
      found.rpath < 0 && !found.haveVersionNeeds) {
    return Status();
  }
  std::string strings;
  status = ReadStringTable(file, found, &strings);
  if (!status.ok()) return status;

  std::string text;
  for (uint64_t at : found.needed) {
    if (!StringAt(strings, at, &text)) return Damaged("name outside its table");
    facts->needed.push_back(text);
  }
  if (found.soname >= 0 && !StringAt(strings, found.soname, &facts->soname)) {
    return Damaged("name outside its table");
  }
  // The loader ignores DT_RPATH where DT_RUNPATH is given.
  const int64_t searchPath = found.runpath >= 0 ? found.runpath : found.rpath;
  if (searchPath >= 0) {
    if (!StringAt(strings, searchPath, &text)) {
      return Damaged("name outside its table");
    }
    if (!text.empty()) facts->runpath = SplitPath(text);
  }
  if (found.haveVersionNeeds) {
    return ReadVersionNeeds(file, found, strings, &facts->versionNeeds);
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
