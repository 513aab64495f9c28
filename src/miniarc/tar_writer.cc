// miniarc::tar::addfile: one member of a tar archive in the POSIX ustar
// layout, appended at the archive channel's descriptor: the 512-byte header
// and, for a regular file, its bytes filled with zeros to a multiple of 512.
// The script writes the two zero blocks that end the archive. The command
// gathers the member's fields from the file and the options; the header
// blocks are built from them in tar_header.cc, where every value is stored
// exactly or the call is refused.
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
#include "miniarc/tar_header.h"

namespace miniarc {
namespace {

constexpr int kBlockSize = kTarBlockSize;
constexpr int kDefaultBufferSize = 32768;
constexpr size_t kStackBufferSize = 16 << 10;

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

// Writes a member: its header blocks `headers`, then `size` bytes of
// `input` and the zero fill, gathered in `buffer` (room for the headers,
// `bufferSize` bytes and one more block) so that a member that fits goes
// out in one write. The
// archive's `appended` counts the bytes that reached it. An input that
// ends early or fails to read is made up with zeros, one that has more is
// cut at `size`: the member is complete, and the failure names the input
// as `fileName`. A failed write takes the archive back (WriteFailed).
Status WriteMember(ArchiveChannel* archive, std::string_view headers,
                   InputFile* input, int64_t size, char* buffer,
                   size_t bufferSize, const char* fileName) {
  std::memcpy(buffer, headers.data(), headers.size());
  size_t used = headers.size();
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

// The member's fields from the file's `stat` and the options given, which
// take the place of the file's own owner, mode and time. The member's name:
// an empty -name stands for the file's name; one leading "/" is dropped; a
// directory's name ends in "/" (also when it had one). The owner names are
// the file's own owner's and group's, whatever -uid and -gid say.
int MemberFields(Tcl_Interp* interp, const AddFileCall& call,
                 const OptionValue* values, TarMemberFields* fields) {
  const Tcl_StatBuf& stat = call.stat;
  auto valueOr = [&](TarOption option, int64_t fallback) -> int64_t {
    return values[option].given ? values[option].number : fallback;
  };
  std::string_view name;
  if (ChosenMemberName(interp, call.path, values[kNameOption], &name) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  fields->name.assign(name);
  switch (stat.st_mode & S_IFMT) {
    case S_IFREG:
      fields->typeflag = kTarRegularType;
      fields->size = stat.st_size;
      break;
    case S_IFDIR:
      fields->typeflag = kTarDirectoryType;
      fields->name += '/';
      break;
    case S_IFLNK: {
      // Only a filesystem whose stat does not follow links reports one.
      fields->typeflag = kTarSymlinkType;
      packshell::ObjRef target =
          packshell::ObjRef::Adopt(Tcl_FSLink(call.path, nullptr, 0));
      if (!target) {
        return SetError(interp, codes::kInputLink,
                        "error adding " + Quoted(call.fileName) +
                            ": cannot read the link's target");
      }
      int length;
      const char* text = Tcl_GetStringFromObj(target.get(), &length);
      fields->linkTarget.assign(text, length);
      break;
    }
    case S_IFCHR:
    case S_IFBLK:
      fields->typeflag =
          S_ISCHR(stat.st_mode) ? kTarCharDeviceType : kTarBlockDeviceType;
      fields->device = true;
      fields->devMajor = major(stat.st_rdev);
      fields->devMinor = minor(stat.st_rdev);
      break;
    case S_IFIFO:
      fields->typeflag = kTarFifoType;
      break;
    default:
      return SetError(interp, codes::kInputType, "bad file type");
  }
  fields->mode = valueOr(kPermissionsOption, stat.st_mode);
  fields->uid = valueOr(kUidOption, stat.st_uid);
  fields->gid = valueOr(kGidOption, stat.st_gid);
  fields->mtime = valueOr(kMtimeOption, stat.st_mtime);
  fields->uname = values[kUnameOption].given
                      ? std::string(TextOf(values[kUnameOption]))
                      : OwnerNames::User(stat.st_uid);
  fields->gname = values[kGnameOption].given
                      ? std::string(TextOf(values[kGnameOption]))
                      : OwnerNames::Group(stat.st_gid);
  return TCL_OK;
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
  int64_t bufferSize = values[kBufferSizeOption].given
                           ? values[kBufferSizeOption].number
                           : kDefaultBufferSize;
  if (bufferSize < 1) {
    return SetError(interp, codes::kValueBufferSize,
                    "invalid buffer size: must be at least 1");
  }
  TarMemberFields fields;
  if (MemberFields(interp, call, values, &fields) != TCL_OK) return TCL_ERROR;
  std::string headers;
  Status built = BuildTarHeaders(fields, &headers);
  if (!built.ok()) return SetError(interp, built);

  const bool regular = fields.typeflag == kTarRegularType;
  const int64_t size = fields.size;
  // No more than the file and the byte that shows its end: a small buffer
  // comes from the allocator's cache, a large one is fresh memory.
  size_t bufferBytes =
      regular ? static_cast<size_t>(std::min<int64_t>(bufferSize, size + 1))
              : 0;
  // A member that fits is gathered on the stack: most are small, and the
  // allocator's round trip was 7% of the writer's own instructions
  // (callgrind, 10,000 small files).
  size_t bufferTotal = headers.size() + bufferBytes + kBlockSize;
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
      input.Open(interp, call.path, call.stat, call.inVfs, &call.native) !=
          TCL_OK) {
    return TCL_ERROR;
  }
  if (StartWriting(interp, &call.archive, Positioning::kSequential) != TCL_OK) {
    return TCL_ERROR;
  }

  Status status = WriteMember(&call.archive, headers, regular ? &input : nullptr,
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
