// Building a tar member's header blocks (tar_header.h).
#include "miniarc/tar_header.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/error_codes.h"

namespace miniarc {
namespace {

using packshell::Status;
namespace codes = packshell::codes;

// The fields of a ustar header.
struct Field {
  int offset;
  int size;
};
constexpr Field kNameField{0, 100};
constexpr Field kModeField{100, 8};
constexpr Field kUidField{108, 8};
constexpr Field kGidField{116, 8};
constexpr Field kSizeField{124, 12};
constexpr Field kMtimeField{136, 12};
constexpr Field kChecksumField{148, 8};
constexpr Field kTypeflagField{156, 1};
constexpr Field kLinknameField{157, 100};
constexpr Field kMagicField{257, 6};
constexpr Field kVersionField{263, 2};
constexpr Field kUnameField{265, 32};
constexpr Field kGnameField{297, 32};
constexpr Field kDevmajorField{329, 8};
constexpr Field kDevminorField{337, 8};
constexpr Field kPrefixField{345, 155};

constexpr char kPaxType = 'x';

// Copies `text` into `field`, cut to the field's size; a shorter text is
// followed by zeros (the header starts zeroed), a text of the field's size
// has no terminator, as ustar allows.
void StoreText(char* header, Field field, std::string_view text) {
  std::memcpy(header + field.offset, text.data(),
              std::min<size_t>(text.size(), field.size));
}

// Stores `value` in `field` exactly, in the first form that holds it:
// size - 1 octal digits and a NUL; size octal digits; base-256, a first
// byte 0x80 (0xff below zero) and the value's two's complement in the
// other size - 1 bytes, big-endian, as tar readers take a number too large
// for octal. False, and nothing stored, for a negative value when
// `negativeAllowed` is false, or one that base-256 cannot hold.
bool StoreNumber(char* header, Field field, int64_t value,
                 bool negativeAllowed) {
  char* to = header + field.offset;
  int bits = 3 * field.size;  // octal digits' reach without a terminator
  if (value >= 0 && (value >> (bits - 3)) == 0) {
    for (int i = field.size - 2; i >= 0; --i, value >>= 3) {
      to[i] = static_cast<char>('0' + (value & 7));
    }
    to[field.size - 1] = '\0';
    return true;
  }
  if (value >= 0 && (value >> bits) == 0) {
    for (int i = field.size - 1; i >= 0; --i, value >>= 3) {
      to[i] = static_cast<char>('0' + (value & 7));
    }
    return true;
  }
  if (value < 0 && !negativeAllowed) return false;
  int valueBytes = field.size - 1;
  if (valueBytes < 8) {
    // The bytes must hold the value and, below zero, its sign.
    int64_t limit = int64_t{1} << (8 * valueBytes - 1);
    if (value >= 2 * limit || value < -limit) return false;
  }
  uint64_t bitsOfValue = static_cast<uint64_t>(value);
  for (int i = field.size - 1; i >= 1; --i, bitsOfValue >>= 8) {
    // Beyond 64 bits the two's complement goes on as the sign.
    to[i] = static_cast<char>(i >= field.size - 8 ? bitsOfValue & 0xff
                              : value < 0         ? 0xff
                                                  : 0);
  }
  to[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
  return true;
}

// The checksum over the finished header, its own field counted as eight
// spaces: six octal digits, a NUL and a space.
void StoreChecksum(char* header) {
  std::memset(header + kChecksumField.offset, ' ', kChecksumField.size);
  // Eight bytes at a time, the even and the odd ones in four 16-bit lanes
  // each: 64 words of two bytes at most 255 stay below 2^16 in every lane.
  // A byte at a time took a sixth of the writer's own instructions
  // (callgrind, 10,000 small files).
  constexpr uint64_t kLowBytes = 0x00ff00ff00ff00ffull;
  uint64_t lanes = 0;
  for (int i = 0; i < kTarBlockSize; i += 8) {
    uint64_t word;
    std::memcpy(&word, header + i, 8);
    lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
  }
  unsigned sum = 0;
  for (; lanes != 0; lanes >>= 16) sum += lanes & 0xffff;
  // 512 bytes of at most 255 stay below 8^6.
  StoreNumber(header, Field{kChecksumField.offset, 7}, sum, false);
}

// A pax record: its length in decimal (the length counting itself), a
// space, key=value and a newline.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t length = key.size() + value.size() + 3;  // " ", "=", "\n"
  size_t digits = std::to_string(length).size();
  if (std::to_string(length + digits).size() > digits) ++digits;
  return std::to_string(length + digits) + " " + std::string(key) + "=" +
         std::string(value) + "\n";
}

// Puts `name` in the name and prefix fields as ustar splits it: the whole
// name when it fits, else at the last "/" that leaves at most 155 bytes
// before it and 1 to 100 after it (the "/" itself is stored in neither).
// False when no "/" does.
bool StoreSplitName(char* header, std::string_view name) {
  if (name.size() <= static_cast<size_t>(kNameField.size)) {
    StoreText(header, kNameField, name);
    return true;
  }
  size_t last = std::min<size_t>(name.size() - 2, kPrefixField.size);
  for (size_t at = last; at >= 1; --at) {
    if (name[at] != '/') continue;
    if (name.size() - at - 1 > static_cast<size_t>(kNameField.size)) break;
    StoreText(header, kPrefixField, name.substr(0, at));
    StoreText(header, kNameField, name.substr(at + 1));
    return true;
  }
  return false;
}

// The ustar header of `fields` into `header` (zeroed, one block), and into
// `paxRecords` each value its fields cannot hold whole. False when a
// number cannot be stored.
bool BuildUstarHeader(const TarMemberFields& fields, char* header,
                      std::string* paxRecords) {
  if (!StoreSplitName(header, fields.name)) {
    StoreText(header, kNameField, fields.name);
    *paxRecords += PaxRecord("path", fields.name);
  }
  StoreText(header, kLinknameField, fields.linkTarget);
  if (fields.linkTarget.size() > static_cast<size_t>(kLinknameField.size)) {
    *paxRecords += PaxRecord("linkpath", fields.linkTarget);
  }
  if (!StoreNumber(header, kModeField, fields.mode, false) ||
      !StoreNumber(header, kUidField, fields.uid, false) ||
      !StoreNumber(header, kGidField, fields.gid, false) ||
      !StoreNumber(header, kSizeField, fields.size, false) ||
      !StoreNumber(header, kMtimeField, fields.mtime, true)) {
    return false;
  }
  if (fields.device &&
      (!StoreNumber(header, kDevmajorField, fields.devMajor, false) ||
       !StoreNumber(header, kDevminorField, fields.devMinor, false))) {
    return false;
  }
  header[kTypeflagField.offset] = fields.typeflag;
  StoreText(header, kMagicField, std::string_view("ustar", 6));
  StoreText(header, kVersionField, "  ");
  // An owner name longer than its field is stored whole in a pax record,
  // its field holding the first 32 bytes for readers without pax.
  StoreText(header, kUnameField, fields.uname);
  StoreText(header, kGnameField, fields.gname);
  if (fields.uname.size() > static_cast<size_t>(kUnameField.size)) {
    *paxRecords += PaxRecord("uname", fields.uname);
  }
  if (fields.gname.size() > static_cast<size_t>(kGnameField.size)) {
    *paxRecords += PaxRecord("gname", fields.gname);
  }
  StoreChecksum(header);
  return true;
}

// Appends the pax header for the member whose ustar header is `header`,
// and its records filled to a block. It shares the member's fields but its
// name, size, type, link and device numbers.
void AppendPaxHeader(const char* header, std::string_view memberName,
                     const std::string& paxRecords, std::string* blocks) {
  char paxHeader[kTarBlockSize];
  std::memcpy(paxHeader, header, kTarBlockSize);
  for (Field field : {kNameField, kLinknameField, kPrefixField, kDevmajorField,
                      kDevminorField}) {
    std::memset(paxHeader + field.offset, 0, field.size);
  }
  std::string_view tail(memberName);
  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  tail = tail.substr(tail.rfind('/') + 1);  // npos + 1: the whole
  StoreText(paxHeader, kNameField, "PaxHeaders/" + std::string(tail));
  StoreNumber(paxHeader, kSizeField, paxRecords.size(), false);
  paxHeader[kTypeflagField.offset] = kPaxType;
  StoreChecksum(paxHeader);
  blocks->append(paxHeader, kTarBlockSize);
  blocks->append(paxRecords);
  blocks->resize((blocks->size() + kTarBlockSize - 1) / kTarBlockSize *
                 kTarBlockSize);
}

}  // namespace

Status BuildTarHeaders(const TarMemberFields& fields, std::string* blocks) {
  char header[kTarBlockSize] = {};
  std::string paxRecords;
  if (!BuildUstarHeader(fields, header, &paxRecords)) {
    return Status::Error(codes::kTarNumber, kTarNumberRefused);
  }
  if (!paxRecords.empty()) {
    AppendPaxHeader(header, fields.name, paxRecords, blocks);
  }
  blocks->append(header, kTarBlockSize);
  return Status();
}

}  // namespace miniarc
