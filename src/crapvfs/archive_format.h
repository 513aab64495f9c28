// The CRAP archive format, defined once for its reader (the mount) and its
// writers (the member writers, the wrap tool, the benchmarks): the 256-byte
// member header and end record, their fields, and both directions of the
// translation between those bytes and the records below.
//
// An archive is the tail of a host file: member headers, each followed by
// its data, then the end record whose first-header field points at the
// first header. All offsets are absolute in the host file; all numbers are
// decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace crapvfs {

inline constexpr int kRecordSize = 256;  // member header and end record

// Both records begin with four bytes of magic.
inline constexpr int kMagicSize = 4;
inline constexpr char kMemberMagic[] = "FILE";
inline constexpr char kEndMagic[] = "CRAP";

// Member header fields: offset, size.
inline constexpr int kMethodField = 4;  // one byte decides; one more follows
inline constexpr int kNameField = 6;
inline constexpr int kNameFieldSize = 128;  // NUL-filled; unterminated at 128
inline constexpr int kUncompressedSizeField = 134;
inline constexpr int kCompressedSizeField = 146;
inline constexpr int kMtimeField = 158;
inline constexpr int kNumberFieldSize = 12;  // at most 11 characters and a NUL

// End record field: the first header's offset, NUL-terminated.
inline constexpr int kFirstHeaderField = 6;
inline constexpr int kFirstHeaderFieldSize = 250;

// Sizes and offsets are 32-bit signed quantities: a file that holds an
// archive has at most this many bytes, so every offset in it lies below,
// and no member holds more. Scripts read these limits from
// miniarc::crap::limits.
inline constexpr int64_t kMaxArchiveOffset = 0x7fffffff;

// Storage methods, one numbering everywhere. On disk the method byte "Z"
// means deflate, "L" LZMA, anything else stored.
enum MemberMethod { kMethodStored = 0, kMethodDeflate = 1, kMethodLzma = 2 };

// One member header as read from the chain.
struct MemberHeader {
  std::string name;      // as stored: at most 128 bytes, up to the first NUL
  int method;            // MemberMethod
  int64_t mtime;         // seconds since 1970, may be negative
  int offset;            // absolute position of the first data byte
  int uncompressedSize;  // >= 0
  int compressedSize;    // >= 0; the data lies wholly inside the file
};

// Reads bytes of a host file at absolute offsets. ReadAt answers true only
// when all `count` bytes were read.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual bool ReadAt(int64_t offset, char* buffer, int count) = 0;
};

// Reads the end record and every member header of the archive at the tail of
// a file of `fileSize` bytes. Only headers are read, never member data. The
// walk always ends: every record must lie wholly inside the file and sizes
// must be non-negative, so each step moves forward.
// `archiveStart`, when given, receives the offset of the first header.
// Fails with CRAPVFS ARCHIVE BAD_END "bad end of central directory record"
// when the last 256 bytes are not an end record (the file holds no
// archive), and with CRAPVFS ARCHIVE BAD_RECORD "bad central file record"
// when the chain is broken, runs off the file or is malformed; the status
// names the member (subjects()) whose header has the member magic but is
// malformed or runs off the file.
packshell::Status ReadMemberHeaders(RecordReader& reader, int64_t fileSize,
                                    std::vector<MemberHeader>* members,
                                    int64_t* archiveStart = nullptr);

// What a writer puts in one member header.
struct MemberFields {
  std::string_view name;  // stored as given: no "/" is dropped here
  MemberMethod method;
  int64_t uncompressedSize;  // 0 .. kMaxArchiveOffset
  int64_t compressedSize;    // 0 .. kMaxArchiveOffset
  int64_t mtime;             // must fit 11 characters, sign included
};

// Fills `record` with the member header for `fields`: the magic, the method
// bytes ("00", "ZL" or "LZ"), the name NUL-filled (unterminated at 128
// bytes), the three numbers in decimal each with its NUL, every other byte
// zero. False, leaving `record` unspecified, when the name is longer than
// its field or a number is out of range or does not fit its field: a field
// never spills into the next.
bool EncodeMemberHeader(const MemberFields& fields, char record[kRecordSize]);

// Fills `record` with the end record pointing at the first member header at
// `firstHeader` (for an archive without members, the end record's own
// offset). False when the offset lies outside 0 .. kMaxArchiveOffset.
bool EncodeEndRecord(int64_t firstHeader, char record[kRecordSize]);

}  // namespace crapvfs
