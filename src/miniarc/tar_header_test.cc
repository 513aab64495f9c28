// A tar member's header blocks, byte for byte: each expected block is laid
// out here from the ustar layout by hand (the field texts written as
// literals, the checksum a plain byte sum), never by the builder's own code.
#include "miniarc/tar_header.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace miniarc {
namespace {

// A block of zeros with texts put at offsets, then its checksum.
class ExpectedBlock {
 public:
  ExpectedBlock& At(size_t offset, const std::string& bytes) {
    bytes_.replace(offset, bytes.size(), bytes);
    return *this;
  }
  // The checksum field as eight spaces while summing, then six octal
  // digits, a NUL and a space.
  std::string Finished() const {
    std::string block = bytes_;
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    block.replace(148, 8, std::string(digits, 6) + '\0' + ' ');
    return block;
  }

 private:
  std::string bytes_ = std::string(512, '\0');
};

// The fields every case starts from: a regular file of 5 bytes.
TarMemberFields FileFields() {
  TarMemberFields fields;
  fields.name = "dir/hello.txt";
  fields.mode = 0100644;
  fields.uid = 1000;
  fields.gid = 100;
  fields.size = 5;
  fields.mtime = 1700000000;
  fields.uname = "alice";
  fields.gname = "users";
  return fields;
}

// The ustar header of FileFields, to which each case adds its differences.
ExpectedBlock FileBlock() {
  ExpectedBlock block;
  block.At(0, "dir/hello.txt")
      .At(100, std::string("0100644\0", 8))
      .At(108, std::string("0001750\0", 8))
      .At(116, std::string("0000144\0", 8))
      .At(124, std::string("00000000005\0", 12))
      .At(136, std::string("14524770400\0", 12))
      .At(156, "0")
      .At(257, std::string("ustar\0", 6))
      .At(263, "  ")
      .At(265, "alice")
      .At(297, "users");
  return block;
}

std::string Build(const TarMemberFields& fields) {
  std::string blocks;
  packshell::Status status = BuildTarHeaders(fields, &blocks);
  EXPECT_TRUE(status.ok()) << status.message();
  return blocks;
}

TEST(TarHeader, ARegularFileIsOneUstarBlock) {
  EXPECT_EQ(Build(FileFields()), FileBlock().Finished());
}

TEST(TarHeader, OtherTypesCarryTheirOwnFields) {
  TarMemberFields directory = FileFields();
  directory.name = "dir/";
  directory.typeflag = kTarDirectoryType;
  directory.size = 0;
  EXPECT_EQ(Build(directory),
            FileBlock()
                .At(0, std::string("dir/\0\0\0\0\0\0\0\0\0", 13))
                .At(124, std::string("00000000000\0", 12))
                .At(156, "5")
                .Finished());

  TarMemberFields link = directory;
  link.name = "dir/hello.txt";
  link.typeflag = kTarSymlinkType;
  link.linkTarget = "../target";
  EXPECT_EQ(Build(link), FileBlock()
                             .At(124, std::string("00000000000\0", 12))
                             .At(156, "2")
                             .At(157, "../target")
                             .Finished());

  TarMemberFields device = directory;
  device.name = "dir/hello.txt";
  device.typeflag = kTarCharDeviceType;
  device.device = true;
  device.devMajor = 1;
  device.devMinor = 3;
  EXPECT_EQ(Build(device), FileBlock()
                               .At(124, std::string("00000000000\0", 12))
                               .At(156, "3")
                               .At(329, std::string("0000001\0", 8))
                               .At(337, std::string("0000003\0", 8))
                               .Finished());
}

TEST(TarHeader, ALongNameIsSplitAtASlashIntoPrefixAndName) {
  TarMemberFields fields = FileFields();
  const std::string prefix(120, 'p');
  const std::string name(90, 'n');
  fields.name = prefix + "/" + name;
  EXPECT_EQ(Build(fields), FileBlock()
                               .At(0, name + std::string(10, '\0'))
                               .At(345, prefix)
                               .Finished());
}

// Numbers too large for octal digits, and negative times, in base-256:
// a first byte of 0x80 (0xff below zero), then the two's complement.
TEST(TarHeader, NumbersBeyondOctalAreBase256) {
  TarMemberFields fields = FileFields();
  fields.size = int64_t{1} << 33;  // 8 GiB: twelve octal digits and no NUL
  EXPECT_EQ(Build(fields), FileBlock().At(124, "100000000000").Finished());

  fields.size = int64_t{1} << 36;
  EXPECT_EQ(Build(fields),
            FileBlock()
                .At(124, std::string("\x80\0\0\0\0\0\0\x10\0\0\0\0", 12))
                .Finished());

  fields = FileFields();
  fields.mtime = -1;
  EXPECT_EQ(Build(fields), FileBlock().At(136, std::string(12, '\xff')).Finished());
}

// A value its field cannot hold whole goes into a pax record, in a header
// of type x named after the member, in front of the member's own header.
TEST(TarHeader, ValuesTooLongForTheirFieldsGoIntoPaxRecords) {
  TarMemberFields fields = FileFields();
  const std::string unsplittable(120, 'a');  // no "/" to split at
  fields.name = unsplittable;
  fields.uname = std::string(40, 'u');
  // "130 path=" is 9 bytes, the name 120, the newline 1: 130 in all; the
  // uname record "50 uname=" + 40 + "\n" is 50.
  const std::string records =
      "130 path=" + unsplittable + "\n" + "50 uname=" + fields.uname + "\n";
  const std::string pax = ExpectedBlock(FileBlock())
                              .At(0, std::string(100, '\0'))
                              .At(0, "PaxHeaders/" + unsplittable.substr(0, 89))
                              .At(124, std::string("00000000264\0", 12))
                              .At(156, "x")
                              .At(265, std::string(32, 'u'))
                              .Finished();
  const std::string member = FileBlock()
                                 .At(0, unsplittable.substr(0, 100))
                                 .At(265, std::string(32, 'u'))
                                 .Finished();
  std::string expected = pax + records;
  expected.resize(1024, '\0');
  EXPECT_EQ(Build(fields), expected + member);
}

TEST(TarHeader, NumbersThatCannotBeStoredAreRefusedAndNothingIsBuilt) {
  const std::vector<std::pair<const char*, TarMemberFields>> cases = [] {
    std::vector<std::pair<const char*, TarMemberFields>> list;
    TarMemberFields fields = FileFields();
    fields.uid = -1;
    list.push_back({"a negative uid", fields});
    fields = FileFields();
    fields.size = -5;
    list.push_back({"a negative size", fields});
    fields = FileFields();
    fields.device = true;
    fields.devMajor = int64_t{1} << 60;
    list.push_back({"a device number beyond its field", fields});
    return list;
  }();
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    std::string blocks = "kept";
    packshell::Status status = BuildTarHeaders(fields, &blocks);
    EXPECT_FALSE(status.ok());
    EXPECT_STREQ(status.code().detail, "NUMBER");
    EXPECT_EQ(blocks, "kept");
  }
}

}  // namespace
}  // namespace miniarc
