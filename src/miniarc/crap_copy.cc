// What the wrap tool needs beyond the member writers: a member of a mounted
// archive copied into another archive as it is stored (its compressed bytes
// are not decoded and encoded again), the end record that closes an
// archive, where a mounted archive begins in its file, and the format's
// limits. Records are
// encoded by the archive format unit, never by a script.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "common/alloc.h"
#include "crapvfs/archive_format.h"
#include "crapvfs/filesystem.h"
#include "miniarc/add_file.h"
#include "miniarc/archive_channel.h"
#include "miniarc/commands.h"
#include "miniarc/member_writer.h"
#include "miniarc/messages.h"
#include "miniarc/options.h"

namespace miniarc {
namespace {

using crapvfs::kRecordSize;

// Compressed bytes moved per read of the source archive.
constexpr int kCopyChunk = 1 << 20;

constexpr char kCopyUsage[] = "miniarcHandle nativeHandle memberPath ?options?";
constexpr char kEndUsage[] = "miniarcHandle nativeHandle firstHeaderOffset";

enum CopyOption { kMtimeOption, kNameOption, kCopyOptionCount };
const OptionSpec kCopyOptions[] = {{"-mtime", OptionType::kLong},
                                   {"-name", OptionType::kText},
                                   {nullptr, OptionType::kAny}};

// The member that `pathPtr` names, or null for a directory, a native file
// or a path that names nothing.
crapvfs::CrapvfsNode* MemberAt(Tcl_Obj* pathPtr) {
  crapvfs::CrapvfsNode* node = crapvfs::GetCrapvfsNode(pathPtr);
  return node && !node->isDirectory ? node : nullptr;
}

// Copies the member's stored bytes behind its header; false with errno,
// and `*writeFailed` saying whether the archive's write failed (rather than
// the member's read).
bool CopyStoredBytes(crapvfs::CrapvfsNode* member, ArchiveChannel* archive,
                     char* buffer, bool* writeFailed) {
  *writeFailed = false;
  crapvfs::ArchiveHandle* source = member->archive->handle;
  if (!source->StillIntact()) {
    errno = EIO;
    return false;
  }
  int64_t offset = member->offset;
  int64_t left = member->compressedSize;
  while (left > 0) {
    int want = static_cast<int>(std::min<int64_t>(left, kCopyChunk));
    int got = source->ReadAt(offset, buffer, want);
    if (got < 0) return false;
    if (got < want) {
      errno = EIO;  // the archive ends inside the member
      return false;
    }
    if (!WriteArchive(archive, buffer, got)) {
      *writeFailed = true;
      return false;
    }
    offset += got;
    left -= got;
  }
  return true;
}

// Starts writing to the archive with `record`; when that write fails the
// archive is taken back and the error set.
int WriteFirstRecord(Tcl_Interp* interp, ArchiveChannel* archive,
                     const char* record) {
  if (StartWriting(interp, archive, Positioning::kSeekable) != TCL_OK) {
    return TCL_ERROR;
  }
  if (!WriteArchive(archive, record, kRecordSize)) {
    int code = errno;
    UndoWrites(archive);
    return WriteError(interp, *archive, code);
  }
  return TCL_OK;
}

}  // namespace

int MiniarcCrapCopyObjCmd(ClientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  if (objc < 4) {
    Tcl_WrongNumArgs(interp, 1, objv, kCopyUsage);
    return TCL_ERROR;
  }
  ArchiveChannel archive;
  if (GetArchiveChannel(interp, objv[2], Positioning::kSeekable, &archive) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  OptionValue values[kCopyOptionCount];
  if (ParseOptionList(interp, objc > 4 ? objv[4] : nullptr, kCopyOptions,
                      values) != TCL_OK) {
    return TCL_ERROR;
  }
  const char* path = Tcl_GetString(objv[3]);
  crapvfs::CrapvfsNode* member = MemberAt(objv[3]);
  if (!member) {
    return SetError(interp, codes::kInputNotMember,
                    std::string("error adding \"") + path +
                        "\": not a member of a mounted archive");
  }
  Tcl_StatBuf unused{};
  if (RefuseArchiveAsInput(interp, archive, objv[3], unused, true) != TCL_OK) {
    return TCL_ERROR;
  }
  std::string_view name;
  if (StoredMemberName(interp, objv[3], values[kNameOption], &name) != TCL_OK) {
    return TCL_ERROR;
  }
  int64_t mtime =
      values[kMtimeOption].given ? values[kMtimeOption].number : member->mtime;
  char header[kRecordSize];
  if (!crapvfs::EncodeMemberHeader(
          {name, static_cast<crapvfs::MemberMethod>(member->method),
           member->uncompressedSize, member->compressedSize, mtime},
          header)) {
    return SetError(interp, codes::kValueMtime,
                    "mtime out of range: " + std::to_string(mtime));
  }
  if (!MemberFits(archive.start, member->compressedSize)) {
    return SetError(interp, codes::kArchiveTooLarge, kArchiveTooLarge);
  }
  packshell::MemPtr<char> buffer(
      static_cast<char*>(packshell::MemAttemptAlloc(kCopyChunk)));
  if (!buffer) return SetPosixError(interp, ENOMEM, "not enough memory");
  // From here on the archive changes: a failure takes it back.
  if (WriteFirstRecord(interp, &archive, header) != TCL_OK) return TCL_ERROR;
  bool writeFailed;
  if (!CopyStoredBytes(member, &archive, buffer.get(), &writeFailed)) {
    int errorCode = errno;
    UndoWrites(&archive);
    if (writeFailed) return WriteError(interp, archive, errorCode);
    return SetPosixError(interp, errorCode,
                         std::string("error copying \"") + path +
                             "\": " + Tcl_ErrnoMsg(errorCode));
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(member->compressedSize));
  return TCL_OK;
}

int MiniarcCrapEndObjCmd(ClientData, Tcl_Interp* interp, int objc,
                         Tcl_Obj* const objv[]) {
  if (objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, kEndUsage);
    return TCL_ERROR;
  }
  ArchiveChannel archive;
  Tcl_WideInt first;
  if (GetArchiveChannel(interp, objv[2], Positioning::kSeekable, &archive) !=
          TCL_OK ||
      Tcl_GetWideIntFromObj(interp, objv[3], &first) != TCL_OK) {
    return TCL_ERROR;
  }
  char record[kRecordSize];
  // The first header lies at or before the end record, which it may be
  // itself in an archive without members.
  if (first < 0 || first > archive.start ||
      !crapvfs::EncodeEndRecord(first, record)) {
    return SetError(interp, codes::kValueOffset,
                    "bad first header offset " + std::to_string(first) +
                        ": the archive ends at " +
                        std::to_string(archive.start));
  }
  return WriteFirstRecord(interp, &archive, record);
}

int MiniarcCrapLimitsObjCmd(ClientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]) {
  if (objc != 1) {
    Tcl_WrongNumArgs(interp, 1, objv, nullptr);
    return TCL_ERROR;
  }
  // Scripts ask here instead of restating the numbers of the format.
  const struct {
    const char* key;
    Tcl_WideInt value;
  } limits[] = {
      {"nameBytes", crapvfs::kNameFieldSize},
      {"memberBytes", crapvfs::kMaxArchiveOffset},
      {"archiveBytes", crapvfs::kMaxArchiveOffset},
  };
  Tcl_Obj* result = Tcl_NewDictObj();
  for (const auto& limit : limits) {
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj(limit.key, -1),
                   Tcl_NewWideIntObj(limit.value));
  }
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

int MiniarcCrapStartObjCmd(ClientData, Tcl_Interp* interp, int objc,
                           Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "mountPoint");
    return TCL_ERROR;
  }
  crapvfs::CrapvfsNode* node = crapvfs::GetCrapvfsNode(objv[1]);
  if (!node || node->parent) {
    return SetError(
        interp, codes::kMountPointUnknown,
        std::string("not a mount point: ") + Tcl_GetString(objv[1]));
  }
  // Read under the tree's lock: an unmount in another thread may hand the
  // mount point's node to another archive.
  Tcl_SetObjResult(interp,
                   Tcl_NewWideIntObj(crapvfs::NodeMount(node).archiveStart));
  return TCL_OK;
}

}  // namespace miniarc
