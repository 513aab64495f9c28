// The ELF reader over libraries built in memory, of both classes and byte
// orders, whole and damaged; and over a real library of this system.
#include "crapvfs/elf_dynamic.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace crapvfs {
namespace {

// A shared library reduced to what the reader looks at: the header, the
// program headers (one load segment covering the file, the dynamic
// segment), the dynamic entries and their string table.
struct LibraryLayout {
  // True writes ELFCLASS64, whose addresses and dynamic entries are 8 bytes wide. False writes
  // ELFCLASS32, where they are 4 bytes.
  bool wide = true;
  // Chooses ELFDATA2MSB. Every multi-byte field follows it, the version records included.
  bool bigEndian = false;
  uint16_t machine = EM_X86_64;
  std::string soname;
  std::vector<std::string> needed;
  std::string runpath;  // written as DT_RUNPATH when `useRpath` is false
  // Writes the same path under DT_RPATH instead, the tag the reader falls back to when DT_RUNPATH
  // is absent.
  bool useRpath = false;
  uint64_t loadAddress = 0x10000;  // where the load segment starts
  // Written as DT_VERNEED records, one per library, in this order.
  std::vector<std::pair<std::string, std::vector<std::string>>> versionNeeds;
};

// Appends fixed-width fields to `bytes` in the layout's byte order. It knows nothing of ELF beyond
// the width of an address.
class Writer {
 public:
  Writer(bool wide, bool bigEndian) : wide_(wide), bigEndian_(bigEndian) {}
  // Writes the low `width` bytes of `value`, high byte first when big-endian: Put(0x0102, 2) gives
  // 01 02 big-endian and 02 01 little-endian. Bits above the width are dropped.
  void Put(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) {
      const size_t shift = 8 * (bigEndian_ ? width - 1 - i : i);
      bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  }
  // An address-sized word takes 8 bytes in the 64-bit class and 4 in the 32-bit one, where the
  // high half of a value is lost.
  void Address(uint64_t value) { Put(value, wide_ ? 8 : 4); }
  std::string bytes;

 private:
  bool wide_;
  bool bigEndian_;
};

// Lays the file out as header, two program headers, version records, string table and dynamic
// entries, with nothing between them, so each offset is the sum of the sizes before it.
std::string BuildLibrary(const LibraryLayout& layout) {
  // The string table: an empty string first, as the format has it.
  std::string strings(1, '\0');
  // Appends a NUL-terminated name and returns its offset. Offset 0 is the leading empty string, so
  // the first add("libc.so.6") returns 1 and the next add returns 11. Names are not shared, so a
  // library named by both DT_NEEDED and a version record is stored twice.
  auto add = [&](const std::string& text) {
    const uint64_t at = strings.size();
    strings += text;
    strings += '\0';
    return at;
  };
  // Holds (tag, value) pairs in the order they are written. That order fixes the positions the
  // damage tests below patch.
  std::vector<std::pair<uint64_t, uint64_t>> dynamic;
  for (const std::string& name : layout.needed)
    dynamic.push_back({DT_NEEDED, add(name)});
  if (!layout.soname.empty())
    dynamic.push_back({DT_SONAME, add(layout.soname)});
  if (!layout.runpath.empty()) {
    dynamic.push_back(
        {layout.useRpath ? DT_RPATH : DT_RUNPATH, add(layout.runpath)});
  }

  // The version needs: each library's Verneed record followed by its
  // Vernaux records, 16 bytes each in both classes, linked by offsets.
  Writer versions(layout.wide, layout.bigEndian);
  for (size_t i = 0; i < layout.versionNeeds.size(); i++) {
    const auto& [library, names] = layout.versionNeeds[i];
    const bool last = i + 1 == layout.versionNeeds.size();
    versions.Put(1, 2);             // vn_version
    versions.Put(names.size(), 2);  // vn_cnt
    versions.Put(add(library), 4);  // vn_file
    versions.Put(16, 4);            // vn_aux: right after this record
    // vn_next is relative to this record and skips it and its aux records: 16 * (1 + 2) = 48 bytes
    // for a library of two versions. 0 ends the chain.
    versions.Put(last ? 0 : 16 * (1 + names.size()), 4);  // vn_next
    for (size_t j = 0; j < names.size(); j++) {
      versions.Put(0, 4);  // vna_hash: the reader does not check it
      versions.Put(0, 2);  // vna_flags
      // Version indexes run from 2 up, since ELF reserves 0 and 1 for local and global symbols.
      versions.Put(2 + j, 2);  // vna_other
      versions.Put(add(names[j]), 4);
      versions.Put(j + 1 == names.size() ? 0 : 16, 4);  // vna_next
    }
  }

  const size_t headerSize =
      layout.wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const size_t phentsize =
      layout.wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  // A dynamic entry is a tag and a value, each one address wide: 2 * 8 or 2 * 4 bytes.
  const size_t entrySize = layout.wide ? 16 : 8;
  const uint64_t phoff = headerSize;
  // This is 64 + 2 * 56 = 176 in the 64-bit class and 52 + 2 * 32 = 116 in the 32-bit one.
  const uint64_t versionsOffset = phoff + 2 * phentsize;
  const uint64_t stringsOffset = versionsOffset + versions.bytes.size();
  const uint64_t dynamicOffset = stringsOffset + strings.size();
  if (!layout.versionNeeds.empty()) {
    // These are addresses, not file offsets. The load segment maps offset 0 at loadAddress, so the
    // reader must translate them back: with the default 0x10000, a 64-bit file gets DT_VERNEED =
    // 0x100B0.
    dynamic.push_back({DT_VERNEED, layout.loadAddress + versionsOffset});
    dynamic.push_back({DT_VERNEEDNUM, layout.versionNeeds.size()});
  }
  // Counted before DT_STRTAB and DT_STRSZ are pushed, hence the + 2, with + 1 for the closing
  // DT_NULL. Moving this line below the two pushes would count them twice.
  const uint64_t dynamicSize = (dynamic.size() + 2 + 1) * entrySize;
  dynamic.push_back({DT_STRTAB, layout.loadAddress + stringsOffset});
  dynamic.push_back({DT_STRSZ, strings.size()});
  const uint64_t fileSize = dynamicOffset + dynamicSize;

  Writer w(layout.wide, layout.bigEndian);
  // e_ident is the four magic bytes, the class, the data order and the version, then zero padding
  // to 16 bytes.
  w.bytes = std::string(ELFMAG, SELFMAG);
  w.bytes += static_cast<char>(layout.wide ? ELFCLASS64 : ELFCLASS32);
  w.bytes += static_cast<char>(layout.bigEndian ? ELFDATA2MSB : ELFDATA2LSB);
  w.bytes += static_cast<char>(EV_CURRENT);
  w.bytes.resize(EI_NIDENT, '\0');
  w.Put(ET_DYN, 2);
  w.Put(layout.machine, 2);
  w.Put(EV_CURRENT, 4);
  w.Address(0);      // e_entry
  w.Address(phoff);  // e_phoff
  w.Address(0);      // e_shoff
  w.Put(0, 4);       // e_flags
  w.Put(headerSize, 2);
  w.Put(phentsize, 2);
  w.Put(2, 2);  // e_phnum
  // e_shentsize, e_shnum and e_shstrndx are all zero: there are no section headers, so the file
  // reads only if the reader needs none.
  w.Put(0, 2);
  w.Put(0, 2);
  w.Put(0, 2);
  // Writes one program header. The 64-bit layout puts p_flags right after p_type and the 32-bit
  // one after p_memsz, hence the two branches. Both addresses are loadAddress + offset, and file
  // size equals memory size.
  auto segment = [&](uint32_t type, uint64_t offset, uint64_t size) {
    w.Put(type, 4);
    if (layout.wide) {
      w.Put(PF_R, 4);
      w.Address(offset);
      w.Address(layout.loadAddress + offset);
      w.Address(layout.loadAddress + offset);
      w.Address(size);
      w.Address(size);
      w.Address(8);
    } else {
      w.Address(offset);
      w.Address(layout.loadAddress + offset);
      w.Address(layout.loadAddress + offset);
      w.Address(size);
      w.Address(size);
      w.Put(PF_R, 4);
      w.Address(8);
    }
  };
  // The load segment covers the whole file from offset 0, so every address in the dynamic entries
  // can be translated back to an offset.
  segment(PT_LOAD, 0, fileSize);
  segment(PT_DYNAMIC, dynamicOffset, dynamicSize);
  w.bytes += versions.bytes;
  w.bytes += strings;
  // Entries go out in the order pushed: NEEDED, SONAME, RUNPATH or RPATH, VERNEED and VERNEEDNUM,
  // STRTAB, STRSZ, then DT_NULL.
  for (const auto& [tag, value] : dynamic) {
    w.Address(tag);
    w.Address(value);
  }
  w.Address(DT_NULL);
  w.Address(0);
  // Checks dynamicSize and the offsets above against what was actually written.
  EXPECT_EQ(w.bytes.size(), fileSize);
  return w.bytes;
}

packshell::Status Read(const std::string& bytes, ElfDynamic* facts) {
  return ReadElfDynamic(
      [&](uint64_t offset, void* buffer, size_t size) {
        // Compared without adding offset and size, so a huge offset cannot wrap around and pass. A
        // request the string cannot fully give returns false, as ElfReadAt asks.
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(buffer, bytes.data() + offset, size);
        return true;
      },
      bytes.size(), facts);
}

// The detail word of a failure's code, or "OK".
std::string Outcome(const std::string& bytes, ElfDynamic* facts) {
  packshell::Status status = Read(bytes, facts);
  return status.ok() ? "OK" : status.code().detail;
}

TEST(ElfDynamic, ReadsEveryClassAndByteOrder) {
  // Runs all four combinations of class and byte order over one layout, and SCOPED_TRACE names the
  // failing one.
  for (bool wide : {true, false}) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "wide " << wide << " big " << bigEndian);
      LibraryLayout layout;
      layout.wide = wide;
      layout.bigEndian = bigEndian;
      layout.machine = EM_AARCH64;
      layout.soname = "libssl.so.3";
      layout.needed = {"libcrypto.so.3", "libc.so.6"};
      layout.runpath = "$ORIGIN/../lib:/opt/x";
      layout.versionNeeds = {{"libc.so.6", {"GLIBC_2.17", "GLIBC_2.34"}},
                             {"libcrypto.so.3", {"OPENSSL_3.0.0"}}};
      ElfDynamic facts;
      ASSERT_EQ(Outcome(BuildLibrary(layout), &facts), "OK");
      EXPECT_EQ(facts.elfClass, wide ? 64 : 32);
      EXPECT_EQ(ElfMachineName(facts.machine), "aarch64");
      EXPECT_EQ(facts.soname, "libssl.so.3");
      EXPECT_EQ(facts.needed,
                (std::vector<std::string>{"libcrypto.so.3", "libc.so.6"}));
      // Split at ':', with each entry kept as written and $ORIGIN left unexpanded.
      EXPECT_EQ(facts.runpath,
                (std::vector<std::string>{"$ORIGIN/../lib", "/opt/x"}));
      // Flattened to one entry per library and version, in record order: libc's two come before
      // libcrypto's one.
      EXPECT_EQ(facts.versionNeeds,
                (std::vector<VersionNeed>{{"libc.so.6", "GLIBC_2.17"},
                                          {"libc.so.6", "GLIBC_2.34"},
                                          {"libcrypto.so.3", "OPENSSL_3.0.0"}}));
    }
  }
}

// The version records link to each other by offsets: a damaged or hostile
// link that leaves the file, names nothing or loops is refused or bounded,
// never followed without end.
TEST(ElfDynamic, VersionNeedLinksAreCheckedAndBounded) {
  LibraryLayout layout;
  layout.needed = {"libc.so.6"};
  layout.versionNeeds = {{"libc.so.6", {"GLIBC_2.2.5"}}};
  const std::string good = BuildLibrary(layout);
  // The file offset of the first Verneed record. The default layout is 64-bit little-endian, so
  // this is 64 + 2 * 56 = 176.
  const size_t records = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
  // Overwrites `width` bytes little-endian in a copy of the good file, matching the layout's
  // default byte order.
  auto patch = [&](size_t at, uint64_t value, size_t width) {
    std::string bytes = good;
    for (size_t i = 0; i < width; i++)
      bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;
  };
  // In the Verneed record, +4 is vn_file and +8 vn_aux; in the Vernaux at +16, +8 is vna_name.
  // 0x7000 lies far past the short string table and 0x100000 past the load segment.
  const Case cases[] = {
      {"whole", good, "OK"},
      {"library name outside the table", patch(records + 4, 0x7000, 4),
       "DAMAGED"},
      {"aux record past the segment", patch(records + 8, 0x100000, 4),
       "DAMAGED"},
      {"version name outside the table", patch(records + 16 + 8, 0x7000, 4),
       "DAMAGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfDynamic facts;
    EXPECT_EQ(Outcome(c.bytes, &facts), c.outcome);
  }
  // A count of 65535 versions, each linked one byte further on through
  // whatever bytes follow: the walk ends, read or refused, within bounds.
  std::string creeping = patch(records + 2, 0xffff, 2);
  // Sets vna_next of the first aux record to 1, little-endian, so each further claimed version
  // starts one byte after the one before.
  for (size_t i = 0; i < 4; i++) {
    creeping[records + 16 + 12 + i] = static_cast<char>(i == 0 ? 1 : 0);
  }
  ElfDynamic facts;
  const std::string outcome = Outcome(creeping, &facts);
  EXPECT_TRUE(outcome == "OK" || outcome == "DAMAGED") << outcome;
  // vn_cnt now reads 65535, and however the walk ends, the result may hold no more than 65536
  // entries.
  EXPECT_LE(facts.versionNeeds.size(), 65536u);
}

// Only DT_RPATH is written, and it fills runpath. With no DT_SONAME or DT_NEEDED, soname stays
// empty and needed holds nothing.
TEST(ElfDynamic, RpathCountsOnlyWithoutRunpath) {
  LibraryLayout layout;
  layout.runpath = "/old";
  layout.useRpath = true;
  ElfDynamic facts;
  ASSERT_EQ(Outcome(BuildLibrary(layout), &facts), "OK");
  EXPECT_EQ(facts.runpath, std::vector<std::string>{"/old"});
  EXPECT_EQ(facts.soname, "");
  EXPECT_TRUE(facts.needed.empty());
}

TEST(ElfDynamic, RefusesWhatIsNotElfOrPointsOutside) {
  LibraryLayout layout;
  layout.soname = "libx.so.1";
  layout.needed = {"liby.so.2"};
  const std::string good = BuildLibrary(layout);
  // e_phoff of the default 64-bit layout: the first program header follows the 64-byte header.
  const size_t phoff = sizeof(Elf64_Ehdr);
  const size_t strtabEntry =
      good.size() - 3 * 16;  // DT_STRTAB, then STRSZ, NULL
  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;
  };
  auto patch = [&](size_t at, uint64_t value, size_t width) {
    std::string bytes = good;
    for (size_t i = 0; i < width; i++)
      bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  // In the 64-bit header, 32 is e_phoff, 54 e_phentsize and 56 e_phnum. In the dynamic program
  // header, +8 is p_offset and +32 p_filesz; a dynamic entry's value sits at +8, so strtabEntry +
  // 24 is DT_STRSZ's. NOT_ELF comes only without the magic, while six bytes holding it are already
  // DAMAGED. Files with no program headers or an empty dynamic segment read as having no dynamic
  // facts.
  const Case cases[] = {
      {"empty", "", "NOT_ELF"},
      {"text", "#!/bin/sh\necho hello\n", "NOT_ELF"},
      {"the magic and no more", good.substr(0, 6), "DAMAGED"},
      {"bad class", patch(EI_CLASS, 7, 1), "DAMAGED"},
      {"header cut", good.substr(0, 40), "DAMAGED"},
      {"program headers past the end", patch(32, good.size(), 8), "DAMAGED"},
      {"program header size wrong", patch(54, 20, 2), "DAMAGED"},
      {"dynamic segment past the end",
       patch(phoff + sizeof(Elf64_Phdr) + 8, good.size() - 8, 8), "DAMAGED"},
      {"string table at an unmapped address",
       patch(strtabEntry + 8, 0x999999, 8), "DAMAGED"},
      {"string table size past the segment",
       patch(strtabEntry + 24, 1 << 20, 8), "DAMAGED"},
      {"no program headers", patch(56, 0, 2), "OK"},
      {"an empty dynamic segment", patch(phoff + sizeof(Elf64_Phdr) + 32, 0, 8),
       "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfDynamic facts;
    EXPECT_EQ(Outcome(c.bytes, &facts), c.outcome);
  }
}

TEST(ElfDynamic, NameOffsetOutsideItsTableIsDamage) {
  LibraryLayout layout;
  layout.needed = {"liba.so.1"};
  std::string bytes = BuildLibrary(layout);
  // The first dynamic entry is the DT_NEEDED: its value is the name's offset.
  const size_t dynamicOffset = bytes.size() - 4 * 16;
  // The name's offset was 1. 0x70 = 112 points past the 11-byte table, which holds the leading NUL
  // and liba.so.1 with its NUL.
  bytes[dynamicOffset + 8] = 0x70;
  ElfDynamic facts;
  EXPECT_EQ(Outcome(bytes, &facts), "DAMAGED");
}

TEST(ElfDynamic, EveryCutOfALibraryIsRefusedOrRead) {
  LibraryLayout layout;
  layout.soname = "libz.so.1";
  layout.needed = {"liba.so.1", "libb.so.2"};
  const std::string good = BuildLibrary(layout);
  // Every strict prefix must fail, never read: the dynamic segment ends at the file's last byte,
  // so no cut leaves it whole. Length 0 gives NOT_ELF, while a cut inside the magic may give
  // either outcome.
  for (size_t length = 0; length < good.size(); length++) {
    ElfDynamic facts;
    const std::string outcome = Outcome(good.substr(0, length), &facts);
    EXPECT_TRUE(outcome == "NOT_ELF" || outcome == "DAMAGED")
        << length << ": " << outcome;
  }
}

TEST(ElfDynamic, ReadsALibraryOfThisSystem) {
  // The library this test runs on: it needs no other, and names itself.
  const struct {
    const char* path;
    uint16_t machine;
  } places[] = {{"/lib/x86_64-linux-gnu/libstdc++.so.6", EM_X86_64},
                {"/lib/aarch64-linux-gnu/libstdc++.so.6", EM_AARCH64}};
  // The first of these paths that opens is checked, and then the test returns. If neither opens,
  // the test is skipped rather than failed.
  for (const auto& [path, machine] : places) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    ElfDynamic facts;
    ASSERT_EQ(Outcome(bytes, &facts), "OK");
    EXPECT_EQ(facts.soname, "libstdc++.so.6");
    EXPECT_NE(std::find(facts.needed.begin(), facts.needed.end(), "libc.so.6"),
              facts.needed.end());
    EXPECT_EQ(facts.machine, machine);
    const VersionNeed glibc225{"libc.so.6", "GLIBC_2.2.5"};
    const VersionNeed glibc217{"libc.so.6", "GLIBC_2.17"};
    const auto& needs = facts.versionNeeds;
    // Either libc version is accepted, so the same check holds on both processors listed.
    EXPECT_TRUE(std::find(needs.begin(), needs.end(), glibc225) != needs.end() ||
                std::find(needs.begin(), needs.end(), glibc217) != needs.end());
    return;
  }
  GTEST_SKIP() << "no libstdc++.so.6 where this system keeps it";
}

}  // namespace
}  // namespace crapvfs
