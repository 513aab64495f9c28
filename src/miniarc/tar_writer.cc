// miniarc::tar::addfile: one member of a tar archive in the POSIX ustar
// layout, appended at the archive channel's descriptor: the 512-byte header
// and, for a regular file, its bytes filled with zeros to a multiple of 512.
// The script writes the two zero blocks that end the archive. A name, link
// target or owner name that the ustar fields cannot hold goes into a pax
// extended header (typeflag "x") in front of the member; a number too large
// for its octal field is stored in base-256. Both are what tar readers take for these
// cases, so every value is stored exactly or the call is refused.
//
// Everything is checked and the input opened before the first byte is
// written. From then on the member always ends as its header says, so that
// the archive stays readable: a file that shrinks or fails to read is made
// up with zeros, one that grows is cut at the size in the header, and the
// call fails naming the file. Only a failed write takes the archive back:
// a regular file to its bytes and length as the call found them, a device
// to where the call began; a pipe cannot be taken back.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "miniarc/add_file.h"
#include "miniarc/archive_channel.h"
#include "miniarc/commands.h"
#include "miniarc/input_file.h"
#include "miniarc/messages.h"
#include "miniarc/options.h"

namespace miniarc {
namespace {

constexpr int kBlockSize = 512;
constexpr int kDefaultBufferSize = 32768;
constexpr size_t kStackBufferSize = 16 << 10;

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

constexpr char kRegularType = '0';
constexpr char kSymlinkType = '2';
constexpr char kCharDeviceType = '3';
constexpr char kBlockDeviceType = '4';
constexpr char kDirectoryType = '5';
constexpr char kFifoType = '6';
constexpr char kPaxType = 'x';

constexpr char kNumberRefused[] =
    "failed to store integer value: octal too long";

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
  for (int i = 0; i < kBlockSize; i += 8) {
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

// The user or group name of an id, as getpwuid or getgrgid gives it (empty
// when there is none), looked up once per id for the life of the process:
// a lookup may read /etc/passwd or ask a directory service, and an archive
// of many files has few owners.
//
// Threads: the tables are process-wide, shared by the tar writers of every
// thread, and guarded by mutex_, which also covers the C library's static
// entry that getpwuid and getgrgid return (Tcl's own look-ups use the _r
// forms). Each thread keeps its last answer in a thread_local of its own,
// read without the lock: it points at a table entry, and entries are never
// removed or moved. Names are plain strings; no Tcl_Obj is kept.
class OwnerNames {
 public:
  // The reference stays valid for the life of the process.
  static const std::string& User(uid_t id) {
    thread_local LastName last;
    return Get(&users_, &last, id, [](unsigned id) {
      const passwd* entry = getpwuid(id);
      return std::string(entry ? entry->pw_name : "");
    });
  }
  static const std::string& Group(gid_t id) {
    thread_local LastName last;
    return Get(&groups_, &last, id, [](unsigned id) {
      const group* entry = getgrgid(id);
      return std::string(entry ? entry->gr_name : "");
    });
  }

 private:
  // A thread's last answer, asked before the table: the members of an
  // archive mostly share one owner, and the lock with the table's lookup
  // showed in the profile of adding 10,000 small files.
  struct LastName {
    unsigned id = 0;
    const std::string* name = nullptr;  // an entry of the table, or none yet
  };

  template <typename Lookup>
  static const std::string& Get(
      std::unordered_map<unsigned, std::string>* names, LastName* last,
      unsigned id, Lookup lookup) {
    if (last->name && last->id == id) return *last->name;
    // One lock for the table and for the C library's static entry.
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = names->find(id);
    if (found == names->end()) found = names->emplace(id, lookup(id)).first;
    // The table's entries are never removed, and keep their place.
    *last = LastName{id, &found->second};
    return found->second;
  }
  static inline std::mutex mutex_;
  static inline std::unordered_map<unsigned, std::string> users_;
  static inline std::unordered_map<unsigned, std::string> groups_;
};

enum TarOption {
  kBufferSizeOption,
  kGidOption,
  kGnameOption,
  kMtimeOption,
  kNameOption,
  kPermissionsOption,
  kUidOption,
  kUnameOption,
  kTarOptionCount
};

// Ids are read as long integers so that every id of the system (up to
// 2^32 - 1) is taken as written.
const OptionSpec kTarOptions[] = {
    {"-buffersize", OptionType::kInt}, {"-gid", OptionType::kLong},
    {"-gname", OptionType::kText},     {"-mtime", OptionType::kLong},
    {"-name", OptionType::kText},      {"-permissions", OptionType::kInt},
    {"-uid", OptionType::kLong},       {"-uname", OptionType::kText},
    {nullptr, OptionType::kAny}};

// The bytes of a text option's value, valid while the value is held.
std::string_view TextOf(const OptionValue& value) {
  int length;
  const char* text = Tcl_GetStringFromObj(value.text.get(), &length);
  return std::string_view(text, length);
}

// After a failed write, errno saying why: takes the archive back and
// returns the failure. A regular file goes back as it was. Anything else (a
// device) goes back to where the member began, found only now from where
// the writes stopped; a pipe cannot seek, and cannot be taken back.
Status WriteFailed(ArchiveChannel* archive) {
  int errorCode = errno;
  bool known = true;
  if (archive->originalLength < 0) {
    int64_t end = archive->sink->Seek(0, SEEK_CUR);
    known = end >= 0;
    if (known) archive->start = end - archive->appended;
  }
  if (known) UndoWrites(archive);
  return Status::Errno(errorCode, "error writing " + Quoted(archive->name) +
                                      ": " + Tcl_ErrnoMsg(errorCode));
}

// Writes a member: `extended` (a pax header and its records, or nothing)
// and the block `header`, then `size` bytes of `input` and the zero fill,
// gathered in `buffer` (room for both headers, `bufferSize` bytes and one
// more block) so that a member that fits goes out in one write. The
// archive's `appended` counts the bytes that reached it. An input that
// ends early or fails to read is made up with zeros, one that has more is
// cut at `size`: the member is complete, and the failure names the input
// as `fileName`. A failed write takes the archive back (WriteFailed).
Status WriteMember(ArchiveChannel* archive, std::string_view extended,
                   const char* header, InputFile* input, int64_t size,
                   char* buffer, size_t bufferSize, const char* fileName) {
  std::memcpy(buffer, extended.data(), extended.size());
  std::memcpy(buffer + extended.size(), header, kBlockSize);
  size_t used = extended.size() + kBlockSize;
  const size_t capacity = used + bufferSize;
  auto flush = [&] {
    bool complete = WriteArchive(archive, buffer, used);
    used = 0;
    return complete;
  };
  auto failAdding = [&](const packshell::ErrorCode& code, const char* reason) {
    return Status::Error(code,
                         "error adding " + Quoted(fileName) + ": " + reason);
  };
  Status status;
  int64_t remaining = size;
  if (input) {
    for (;;) {
      if (used == capacity && !flush()) return WriteFailed(archive);
      // One byte more than remains, when there is room: the read that
      // brings the last bytes then also shows whether the file ends there,
      // and the input knows a short read at its size to be the end.
      size_t want = std::min<int64_t>(capacity - used, remaining + 1);
      int n = input->Read(buffer + used, static_cast<int>(want));
      if (n < 0) {
        int errorCode = errno;
        status = Status::Errno(errorCode, "error reading " + Quoted(fileName) +
                                              ": " + Tcl_ErrnoMsg(errorCode));
        break;
      }
      if (n == 0) {
        if (remaining > 0) {
          status =
              failAdding(codes::kInputShrank, "file shrank while being read");
        }
        break;
      }
      if (n > remaining) {
        used += remaining;
        remaining = 0;
        status = failAdding(codes::kInputGrew, "file grew while being read");
        break;
      }
      used += n;
      remaining -= n;
    }
  }
  while (remaining > 0) {
    if (used == capacity && !flush()) return WriteFailed(archive);
    size_t zeros = std::min<int64_t>(capacity - used, remaining);
    std::memset(buffer + used, 0, zeros);
    used += zeros;
    remaining -= zeros;
  }
  size_t fill = (kBlockSize - size % kBlockSize) % kBlockSize;
  std::memset(buffer + used, 0, fill);  // the block of room beyond capacity
  used += fill;
  if (!flush()) return WriteFailed(archive);
  return status;
}

}  // namespace

int MiniarcTarAddFileObjCmd(ClientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]) {
  AddFileCall call;
  if (BeginAddFile(interp, objc, objv, Positioning::kSequential, &call) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  OptionValue values[kTarOptionCount];
  if (ParseOptionList(interp, call.options, kTarOptions, values) != TCL_OK) {
    return TCL_ERROR;
  }
  const Tcl_StatBuf& stat = call.stat;
  auto valueOr = [&](TarOption option, int64_t fallback) -> int64_t {
    return values[option].given ? values[option].number : fallback;
  };
  int64_t bufferSize = valueOr(kBufferSizeOption, kDefaultBufferSize);
  if (bufferSize < 1) {
    return SetError(interp, codes::kValueBufferSize,
                    "invalid buffer size: must be at least 1");
  }

  // The member's name: an empty -name stands for fileName; one leading "/"
  // is dropped; a directory's name ends in "/" (also when it had one).
  std::string_view name;
  if (ChosenMemberName(interp, call.path, values[kNameOption], &name) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  std::string memberName(name);

  char header[kBlockSize] = {};
  char typeflag;
  int64_t size = 0;
  std::string linkTarget;
  switch (stat.st_mode & S_IFMT) {
    case S_IFREG:
      typeflag = kRegularType;
      size = stat.st_size;
      break;
    case S_IFDIR:
      typeflag = kDirectoryType;
      memberName += '/';
      break;
    case S_IFLNK: {
      // Only a filesystem whose stat does not follow links reports one.
      typeflag = kSymlinkType;
      packshell::ObjRef target =
          packshell::ObjRef::Adopt(Tcl_FSLink(call.path, nullptr, 0));
      if (!target) {
        return SetError(interp, codes::kInputLink,
                        "error adding " + Quoted(call.fileName) +
                            ": cannot read the link's target");
      }
      int length;
      const char* text = Tcl_GetStringFromObj(target.get(), &length);
      linkTarget.assign(text, length);
      break;
    }
    case S_IFCHR:
    case S_IFBLK:
      typeflag = S_ISCHR(stat.st_mode) ? kCharDeviceType : kBlockDeviceType;
      if (!StoreNumber(header, kDevmajorField, major(stat.st_rdev), false) ||
          !StoreNumber(header, kDevminorField, minor(stat.st_rdev), false)) {
        return SetError(interp, codes::kTarNumber, kNumberRefused);
      }
      break;
    case S_IFIFO:
      typeflag = kFifoType;
      break;
    default:
      return SetError(interp, codes::kInputType, "bad file type");
  }

  std::string paxRecords;
  if (!StoreSplitName(header, memberName)) {
    StoreText(header, kNameField, memberName);
    paxRecords += PaxRecord("path", memberName);
  }
  StoreText(header, kLinknameField, linkTarget);
  if (linkTarget.size() > static_cast<size_t>(kLinknameField.size)) {
    paxRecords += PaxRecord("linkpath", linkTarget);
  }
  if (!StoreNumber(header, kModeField,
                   valueOr(kPermissionsOption, stat.st_mode), false) ||
      !StoreNumber(header, kUidField, valueOr(kUidOption, stat.st_uid),
                   false) ||
      !StoreNumber(header, kGidField, valueOr(kGidOption, stat.st_gid),
                   false) ||
      !StoreNumber(header, kSizeField, size, false) ||
      !StoreNumber(header, kMtimeField, valueOr(kMtimeOption, stat.st_mtime),
                   true)) {
    return SetError(interp, codes::kTarNumber, kNumberRefused);
  }
  header[kTypeflagField.offset] = typeflag;
  StoreText(header, kMagicField, std::string_view("ustar", 6));
  StoreText(header, kVersionField, "  ");
  // The names of the file's own owner and group, whatever -uid and -gid say.
  // One longer than its field is stored whole in a pax record, its field
  // holding the first 32 bytes for readers without pax.
  std::string_view uname =
      values[kUnameOption].given
          ? TextOf(values[kUnameOption])
          : std::string_view(OwnerNames::User(stat.st_uid));
  std::string_view gname =
      values[kGnameOption].given
          ? TextOf(values[kGnameOption])
          : std::string_view(OwnerNames::Group(stat.st_gid));
  StoreText(header, kUnameField, uname);
  StoreText(header, kGnameField, gname);
  if (uname.size() > static_cast<size_t>(kUnameField.size)) {
    paxRecords += PaxRecord("uname", uname);
  }
  if (gname.size() > static_cast<size_t>(kGnameField.size)) {
    paxRecords += PaxRecord("gname", gname);
  }
  StoreChecksum(header);

  // The pax header shares the member's fields but its name, size, type and
  // link; its records follow it, filled to a block.
  std::string extended;
  if (!paxRecords.empty()) {
    char paxHeader[kBlockSize];
    std::memcpy(paxHeader, header, kBlockSize);
    for (Field field : {kNameField, kLinknameField, kPrefixField,
                        kDevmajorField, kDevminorField}) {
      std::memset(paxHeader + field.offset, 0, field.size);
    }
    std::string_view tail(memberName);
    while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
    tail = tail.substr(tail.rfind('/') + 1);  // npos + 1: the whole
    StoreText(paxHeader, kNameField, "PaxHeaders/" + std::string(tail));
    StoreNumber(paxHeader, kSizeField, paxRecords.size(), false);
    paxHeader[kTypeflagField.offset] = kPaxType;
    StoreChecksum(paxHeader);
    extended.assign(paxHeader, kBlockSize);
    extended += paxRecords;
    extended.resize((extended.size() + kBlockSize - 1) / kBlockSize *
                    kBlockSize);
  }

  bool regular = typeflag == kRegularType;
  // No more than the file and the byte that shows its end: a small buffer
  // comes from the allocator's cache, a large one is fresh memory.
  size_t bufferBytes =
      regular ? static_cast<size_t>(std::min<int64_t>(bufferSize, size + 1))
              : 0;
  // A member that fits is gathered on the stack: most are small, and the
  // allocator's round trip was 7% of the writer's own instructions
  // (callgrind, 10,000 small files).
  size_t bufferTotal = extended.size() + kBlockSize + bufferBytes + kBlockSize;
  char stackBuffer[kStackBufferSize];
  packshell::MemPtr<char> heapBuffer;
  char* buffer = stackBuffer;
  if (bufferTotal > sizeof stackBuffer) {
    heapBuffer.reset(
        static_cast<char*>(packshell::MemAttemptAlloc(bufferTotal)));
    buffer = heapBuffer.get();
  }
  if (!buffer) {
    return SetPosixError(interp, ENOMEM,
                         "not enough memory for buffers of " +
                             std::to_string(bufferSize) + " bytes");
  }
  InputFile input;
  if (regular &&
      input.Open(interp, call.path, stat, call.inVfs, &call.native) != TCL_OK) {
    return TCL_ERROR;
  }
  if (StartWriting(interp, &call.archive, Positioning::kSequential) != TCL_OK) {
    return TCL_ERROR;
  }

  Status status =
      WriteMember(&call.archive, extended, header, regular ? &input : nullptr,
                  size, buffer, bufferBytes, call.fileName);
  if (!status.ok()) return SetError(interp, status);
  if (regular) {
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj((size + kBlockSize - 1) /
                                               kBlockSize * kBlockSize));
  } else {
    Tcl_ResetResult(interp);
  }
  return TCL_OK;
}

}  // namespace miniarc
