// The chain walk over archives built in memory, with verbs that damage them.
#include "crapvfs/archive_format.h"
#include "crapvfs/test_archive_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace crapvfs {
namespace {

// Serves the archive from a string held by reference, so the string must outlive the reader. A
// read is granted only when every requested byte lies inside the string, which is how records that
// run off a truncated archive fail.
class MemoryReader : public RecordReader {
 public:
  explicit MemoryReader(const std::string& bytes) : bytes_(bytes) {}
  bool ReadAt(int64_t offset, char* buffer, int count) override {
    if (offset < 0 || offset + count > static_cast<int64_t>(bytes_.size())) {
      return false;
    }
    std::memcpy(buffer, bytes_.data() + offset, count);
    return true;
  }

 private:
  const std::string& bytes_;
};

// What the walk of the chain says: "OK", or the detail of its error code.
std::string Walk(const std::string& archive,
                 std::vector<MemberHeader>* members) {
  MemoryReader reader(archive);
  packshell::Status status = ReadMemberHeaders(reader, archive.size(), members);
  return status.ok() ? "OK" : status.code().detail;
}

// Overwrites `size` bytes at `at`. The offsets callers pass are the header's field offsets (134
// uncompressed size, 146 compressed size, 158 mtime), or the end record's first-header field at
// archive.size() - 250.
void SetField(std::string* archive, size_t at, const std::string& text,
              size_t size) {
  archive->replace(at, size, Field(text, size));
}

TEST(ReadMemberHeaders, ReadsMembersAfterAPrefix) {
  // The prefix "#!prefix bytes\n" is 15 bytes, so the first header sits at 15 and its data at 15 +
  // 256.
  std::string archive = ArchiveBuilder("#!prefix bytes\n")
                            .Member("boot.tcl", "puts hi\n", '0', -1, -5)
                            .Member("lib/x.tcl", "zzzz", 'Z', 100)
                            .Member("empty", "")
                            .Member("l", "abc", 'L', 7)
                            .End();
  std::vector<MemberHeader> members;
  ASSERT_EQ(Walk(archive, &members), "OK");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "boot.tcl");
  EXPECT_EQ(members[0].method, kMethodStored);
  EXPECT_EQ(members[0].mtime, -5);
  EXPECT_EQ(members[0].offset, 15 + 256);
  EXPECT_EQ(archive.substr(members[0].offset, 8), "puts hi\n");
  EXPECT_EQ(members[1].method, kMethodDeflate);
  EXPECT_EQ(members[1].uncompressedSize, 100);
  EXPECT_EQ(members[1].compressedSize, 4);
  EXPECT_EQ(members[2].compressedSize, 0);
  // "empty" has no data, so the next header follows its data offset directly and "l"'s data lies
  // one record, 256 bytes, further on.
  EXPECT_EQ(members[3].offset, members[2].offset + 256);
  EXPECT_EQ(members[3].method, kMethodLzma);
}

TEST(ReadMemberHeaders, EmptyArchiveHasNoMembers) {
  std::vector<MemberHeader> members;
  EXPECT_EQ(Walk(ArchiveBuilder("xyz").End(), &members), "OK");
  EXPECT_TRUE(members.empty());
}

TEST(ReadMemberHeaders, MethodIsDecidedByTheFirstMethodByteAlone) {
  // With no prefix the header starts at byte 0, so bytes 4 and 5 are its two method bytes and only
  // byte 4 is read.
  std::string archive = ArchiveBuilder().Member("a", "x", 'Z').End();
  archive[5] = 'Q';
  std::vector<MemberHeader> members;
  ASSERT_EQ(Walk(archive, &members), "OK");
  EXPECT_EQ(members[0].method, kMethodDeflate);
  archive[4] = 'X';
  ASSERT_EQ(Walk(archive, &members), "OK");
  EXPECT_EQ(members[0].method, kMethodStored);
}

TEST(ReadMemberHeaders, NameOf128BytesIsReadWithoutATerminator) {
  // strnlen stops at the 128-byte field end, so a name that fills the field needs no NUL.
  std::string name(128, 'n');
  std::string archive = ArchiveBuilder().Member(name, "d").End();
  std::vector<MemberHeader> members;
  ASSERT_EQ(Walk(archive, &members), "OK");
  EXPECT_EQ(members[0].name, name);
}

TEST(ReadMemberHeaders, NumberFieldsStayInsideTheirField) {
  std::string archive = ArchiveBuilder().Member("a", "dd").End();
  // A size field filled with digits to its last byte must not run on into
  // the next field.
  SetField(&archive, 134, "000000000002", 12);
  SetField(&archive, 146, "2", 12);
  std::vector<MemberHeader> members;
  ASSERT_EQ(Walk(archive, &members), "OK");
  EXPECT_EQ(members[0].uncompressedSize, 2);
}

TEST(ReadMemberHeaders, MissingEndRecordIsNotAnArchive) {
  std::string good = ArchiveBuilder().Member("a", "x").End();
  // The first three are shorter than one record. Trailing bytes, or one missing byte, move the
  // last 256 bytes off the end record, so its magic is not where the reader looks.
  const std::string cases[] = {
      "",
      "short",
      std::string(255, 'C'),
      good + "trailing",
      good.substr(0, good.size() - 1),
  };
  for (const std::string& archive : cases) {
    std::vector<MemberHeader> members;
    EXPECT_EQ(Walk(archive, &members), "BAD_END")
        << archive.size();
  }
}

TEST(ReadMemberHeaders, BrokenChainsAreRefused) {
  struct Case {
    const char* what;
    std::string archive;
  };
  // Takes the archive by value, so each case damages its own copy of `one`.
  auto withField = [](std::string archive, size_t at, const std::string& text,
                      size_t size) {
    SetField(&archive, at, text, size);
    return archive;
  };
  // One header at 0, three data bytes, and the end record at 259: 515 bytes in all.
  std::string one = ArchiveBuilder().Member("a", "xyz").End();
  std::string endAt = std::to_string(one.size() - 256);
  // The offset inside the end record, 415, needs 415 + 256 = 671 bytes. A compressed size of 4
  // steps to 260 and needs 516. Both exceed 515. A negative size is refused before it could send
  // the walk backwards.
  const Case cases[] = {
      {"first offset past the file",
       ArchiveBuilder().Member("a", "x").End(99999)},
      {"first offset negative", withField(one, one.size() - 250, "-5", 250)},
      {"first offset inside the end record",
       withField(one, one.size() - 250, std::to_string(one.size() - 100), 250)},
      {"record of neither kind", withField(one, 0, "JUNK", 4)},
      {"negative compressed size", withField(one, 146, "-256", 12)},
      {"compressed size past the end", withField(one, 146, "100000", 12)},
      {"compressed size over 32 bits", withField(one, 146, "99999999999", 12)},
      {"negative uncompressed size", withField(one, 134, "-1", 12)},
      {"chain lands inside the end record", withField(one, 146, "4", 12)},
  };
  for (const Case& c : cases) {
    std::vector<MemberHeader> members;
    EXPECT_EQ(Walk(c.archive, &members), "BAD_RECORD") << c.what;
  }
}

// mtime is parsed as 64 bits. The reader accepts the 12-character "-99999999999" filling its
// field, though the encoder allows at most 11 characters.
TEST(ReadMemberHeaders, MtimesPastTheYear2038AreRead) {
  const struct {
    const char* text;
    int64_t mtime;
  } cases[] = {
      {"2208988800", 2208988800},    // 2040
      {"99999999999", 99999999999},  // the most 11 digits hold
      {"-99999999999", -99999999999},
  };
  for (const auto& c : cases) {
    std::string archive = ArchiveBuilder().Member("a", "x").End();
    SetField(&archive, 158, c.text, 12);
    std::vector<MemberHeader> members;
    ASSERT_EQ(Walk(archive, &members), "OK") << c.text;
    EXPECT_EQ(members[0].mtime, c.mtime) << c.text;
  }
}

TEST(ReadMemberHeaders, ReportsWhereTheArchiveStarts) {
  std::string archive = ArchiveBuilder("prefix").Member("a", "x").End();
  MemoryReader reader(archive);
  std::vector<MemberHeader> members;
  int64_t archiveStart = -1;
  ASSERT_TRUE(
      ReadMemberHeaders(reader, archive.size(), &members, &archiveStart).ok());
  // "prefix" is six bytes long, and the first header follows it directly.
  EXPECT_EQ(archiveStart, 6);
}

TEST(ReadMemberHeaders, EveryTruncatedPrefixFailsCleanly) {
  std::string archive =
      ArchiveBuilder("pre").Member("a", "12345").Member("b/c", "6").End();
  // Every strict prefix, down to the empty string, must yield some failure. The reader's bounds
  // check keeps each read inside the shortened string.
  for (size_t n = 0; n < archive.size(); ++n) {
    std::vector<MemberHeader> members;
    EXPECT_NE(Walk(archive.substr(0, n), &members), "OK") << n;
  }
}

// The writers' side: exact bytes, written out here by hand.

std::string Encoded(const MemberFields& fields) {
  char record[kRecordSize];
  // A refusal fails the calling test, while the bytes are still returned for comparison.
  EXPECT_TRUE(EncodeMemberHeader(fields, record));
  return std::string(record, kRecordSize);
}

TEST(EncodeMemberHeader, WritesEveryFieldInPlace) {
  // The layout runs "FILE" and "ZL" (6 bytes), then the name and 119 NULs to 134, then three
  // 12-byte numbers to 170. That leaves 86 zero bytes to 256.
  std::string expected = std::string("FILEZL") + "lib/x.tcl" +
                         std::string(128 - 9, '\0') + "100" +
                         std::string(9, '\0') + "42" + std::string(10, '\0') +
                         "-5" + std::string(10, '\0') + std::string(86, '\0');
  ASSERT_EQ(expected.size(), 256u);
  EXPECT_EQ(Encoded({"lib/x.tcl", kMethodDeflate, 100, 42, -5}), expected);
}

TEST(EncodeMemberHeader, MethodBytesNameTheMethod) {
  const struct {
    MemberMethod method;
    const char* bytes;
  } cases[] = {
      {kMethodStored, "00"}, {kMethodDeflate, "ZL"}, {kMethodLzma, "LZ"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded({"a", c.method, 0, 0, 0}).substr(4, 2), c.bytes);
  }
}

TEST(EncodeMemberHeader, NameOf128BytesFillsItsFieldUnterminated) {
  std::string name(128, 'n');
  std::string record = Encoded({name, kMethodStored, 7, 7, 0});
  EXPECT_EQ(record.substr(6, 128), name);
  // The uncompressed size begins at byte 134, right after the unterminated name. A 129-byte name
  // does not fit and is refused.
  EXPECT_EQ(record.substr(134, 2), std::string("7\0", 2));
  char out[kRecordSize];
  EXPECT_FALSE(
      EncodeMemberHeader({std::string(129, 'n'), kMethodStored, 0, 0, 0}, out));
}

TEST(EncodeMemberHeader, NumbersThatDoNotFitTheirFieldsAreRefused) {
  // A size of 2^31 is one past kMaxArchiveOffset. The two mtimes need 12 characters, and with the
  // NUL that is more than the 12-byte field.
  const MemberFields refused[] = {
      {"a", kMethodStored, -1, 0, 0},
      {"a", kMethodStored, 0, -1, 0},
      {"a", kMethodStored, int64_t{1} << 31, 0, 0},
      {"a", kMethodStored, 0, int64_t{1} << 31, 0},
      {"a", kMethodStored, 0, 0, 100000000000},  // 12 digits
      {"a", kMethodStored, 0, 0, -10000000000},  // 12 characters
  };
  char out[kRecordSize];
  for (const MemberFields& fields : refused) {
    EXPECT_FALSE(EncodeMemberHeader(fields, out)) << fields.mtime;
  }
  // 2147483647 is ten digits. "-9999999999" is eleven characters and, with its NUL, fills the
  // mtime field exactly.
  std::string widest =
      Encoded({"a", kMethodStored, 2147483647, 2147483647, -9999999999});
  EXPECT_EQ(widest.substr(158, 12), std::string("-9999999999\0", 12));
}

TEST(EncodeEndRecord, PointsAtTheFirstHeader) {
  char record[kRecordSize];
  ASSERT_TRUE(EncodeEndRecord(1234, record));
  // Bytes 4 and 5 stay zero, and the offset text starts at the first-header field, byte 6: 10
  // bytes, then 246 NULs.
  EXPECT_EQ(std::string(record, kRecordSize), std::string("CRAP\0\0"
                                                          "1234",
                                                          10) +
                                                  std::string(246, '\0'));
  EXPECT_FALSE(EncodeEndRecord(-1, record));
  EXPECT_FALSE(EncodeEndRecord(int64_t{1} << 31, record));
}

TEST(EncodeMemberHeader, WhatIsWrittenReadsBack) {
  std::string archive = "prefix";
  char record[kRecordSize];
  // The compressed size of 3 matches the three data bytes "xyz", so the walk's next record, at 6 +
  // 256 + 3 = 265, is the end record.
  ASSERT_TRUE(EncodeMemberHeader(
      {std::string(128, 'q'), kMethodLzma, 9, 3, 1700000000}, record));
  archive.append(record, kRecordSize).append("xyz");
  ASSERT_TRUE(EncodeEndRecord(6, record));
  archive.append(record, kRecordSize);
  std::vector<MemberHeader> members;
  ASSERT_EQ(Walk(archive, &members), "OK");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, std::string(128, 'q'));
  EXPECT_EQ(members[0].method, kMethodLzma);
  EXPECT_EQ(members[0].uncompressedSize, 9);
  EXPECT_EQ(members[0].compressedSize, 3);
  EXPECT_EQ(members[0].mtime, 1700000000);
  EXPECT_EQ(members[0].offset, 6 + 256);
}

}  // namespace
}  // namespace crapvfs
