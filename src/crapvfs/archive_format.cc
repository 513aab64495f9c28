// The CRAP archive format in both directions: reading the end record at the
// tail of a host file and the chain of member headers it points to, and
// encoding those records for the writers. What is read is outside input, so
// every record is bounds-checked before it is believed.
#include "crapvfs/archive_format.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/error_codes.h"

namespace crapvfs {
namespace {

bool HasMagic(const char* record, const char* magic) {
  return std::memcmp(record, magic, kMagicSize) == 0;
}

// Reads a decimal field the way the format's writers mean it: leading white
// space, an optional sign, digits, stopping at the first other byte. The
// reading never leaves the field, so an unterminated field cannot borrow its
// neighbour's digits. False when the value does not fit 63 bits (a 12-byte
// field never reaches that; the end record's 250-byte field can).
bool ParseNumberField(const char* field, int fieldSize, int64_t* value) {
  int i = 0;
  while (i < fieldSize &&
         (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < fieldSize && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  int64_t magnitude = 0;
  for (; i < fieldSize && field[i] >= '0' && field[i] <= '9'; ++i) {
    if (magnitude > (std::numeric_limits<int64_t>::max() - 9) / 10)
      return false;
    magnitude = magnitude * 10 + (field[i] - '0');
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

// The same for the fields that hold sizes and offsets, which are 32-bit
// signed quantities.
bool ParseIntField(const char* field, int fieldSize, int* value) {
  int64_t wide;
  if (!ParseNumberField(field, fieldSize, &wide) ||
      wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return false;
  }
  *value = static_cast<int>(wide);
  return true;
}

int MethodFromByte(char byte) {
  switch (byte) {
    case 'Z':
      return kMethodDeflate;
    case 'L':
      return kMethodLzma;
    default:
      return kMethodStored;
  }
}

bool ParseMemberHeader(const char* record, int64_t headerOffset,
                       int64_t fileSize, MemberHeader* member) {
  const char* name = record + kNameField;
  member->name.assign(name, strnlen(name, kNameFieldSize));
  member->method = MethodFromByte(record[kMethodField]);
  if (!ParseIntField(record + kUncompressedSizeField, kNumberFieldSize,
                     &member->uncompressedSize) ||
      !ParseIntField(record + kCompressedSizeField, kNumberFieldSize,
                     &member->compressedSize) ||
      !ParseNumberField(record + kMtimeField, kNumberFieldSize,
                        &member->mtime)) {
    return false;
  }
  if (member->uncompressedSize < 0 || member->compressedSize < 0) return false;
  int64_t dataOffset = headerOffset + kRecordSize;
  // The data, and the record after it, must lie inside the file.
  if (dataOffset + member->compressedSize + kRecordSize > fileSize)
    return false;
  member->offset = static_cast<int>(dataOffset);
  return true;
}

// Writes `value` in decimal into a field of `fieldSize` bytes, with its NUL.
// False when the text would not fit.
bool PutNumberField(char* field, int fieldSize, int64_t value) {
  char text[24];
  int length =
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  if (length >= fieldSize) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

const char* MethodBytes(MemberMethod method) {
  switch (method) {
    case kMethodDeflate:
      return "ZL";
    case kMethodLzma:
      return "LZ";
    case kMethodStored:
      break;
  }
  return "00";
}

bool InArchiveRange(int64_t value) {
  return value >= 0 && value <= kMaxArchiveOffset;
}

// The mount's messages, which scripts have long seen.
packshell::Status NoEndRecord() {
  return packshell::Status::Error(packshell::codes::kArchiveBadEnd,
                                  "bad end of central directory record");
}
packshell::Status BadRecord() {
  return packshell::Status::Error(packshell::codes::kArchiveBadRecord,
                                  "bad central file record");
}

}  // namespace

packshell::Status ReadMemberHeaders(RecordReader& reader, int64_t fileSize,
                                    std::vector<MemberHeader>* members,
                                    int64_t* archiveStart) {
  members->clear();
  // Offsets are 32-bit signed quantities: larger files are not archives.
  if (fileSize < kRecordSize || fileSize > kMaxArchiveOffset) {
    return NoEndRecord();
  }
  char record[kRecordSize];
  if (!reader.ReadAt(fileSize - kRecordSize, record, kRecordSize) ||
      !HasMagic(record, kEndMagic)) {
    return NoEndRecord();
  }
  int next;
  if (!ParseIntField(record + kFirstHeaderField, kFirstHeaderFieldSize,
                     &next)) {
    return BadRecord();
  }
  if (archiveStart) *archiveStart = next;

  // Each member header is followed by its data and then the next record, so
  // the offset grows by at least 256 per step and stays below fileSize: the
  // walk ends after at most fileSize / 256 steps.
  for (int64_t offset = next;;) {
    if (offset < 0 || offset + kRecordSize > fileSize ||
        !reader.ReadAt(offset, record, kRecordSize)) {
      return BadRecord();
    }
    if (HasMagic(record, kEndMagic)) return packshell::Status();
    if (!HasMagic(record, kMemberMagic)) return BadRecord();
    MemberHeader member;
    if (!ParseMemberHeader(record, offset, fileSize, &member)) {
      return BadRecord().Within(member.name);
    }
    offset = int64_t{member.offset} + member.compressedSize;
    members->push_back(std::move(member));
  }
}

bool EncodeMemberHeader(const MemberFields& fields, char record[kRecordSize]) {
  if (fields.name.size() > static_cast<size_t>(kNameFieldSize) ||
      !InArchiveRange(fields.uncompressedSize) ||
      !InArchiveRange(fields.compressedSize)) {
    return false;
  }
  std::memset(record, 0, kRecordSize);
  std::memcpy(record, kMemberMagic, kMagicSize);
  std::memcpy(record + kMethodField, MethodBytes(fields.method), 2);
  std::memcpy(record + kNameField, fields.name.data(), fields.name.size());
  return PutNumberField(record + kUncompressedSizeField, kNumberFieldSize,
                        fields.uncompressedSize) &&
         PutNumberField(record + kCompressedSizeField, kNumberFieldSize,
                        fields.compressedSize) &&
         PutNumberField(record + kMtimeField, kNumberFieldSize, fields.mtime);
}

bool EncodeEndRecord(int64_t firstHeader, char record[kRecordSize]) {
  if (!InArchiveRange(firstHeader)) return false;
  std::memset(record, 0, kRecordSize);
  std::memcpy(record, kEndMagic, kMagicSize);
  return PutNumberField(record + kFirstHeaderField, kFirstHeaderFieldSize,
                        firstHeader);
}

}  // namespace crapvfs
