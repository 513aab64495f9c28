// Member channels: read-only, seekable Tcl channels over one member of an
// archive. The member's bytes come from a MemberReader (member_reader.cc);
// the procedures here translate its results for Tcl and tell Tcl that the
// channel is always ready. Each channel holds a reference on its mount's
// archive handle and copies of the member's sizes and offset, so it never
// looks at the archive tree again once it is open and outlives an unmount.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_set>

#include "common/alloc.h"
#include "crapvfs/crapvfs_int.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemFree;

namespace {

struct CrapvfsChannel {
  CrapvfsChannel(ArchiveHandle* handle, const MemberExtent& member)
      : archive(handle), reader(*handle, member) {
    archive->Retain();
  }
  ~CrapvfsChannel() { archive->Release(); }

  ArchiveHandle* archive;  // holds a reference; the reader reads through it
  MemberReader reader;
  Tcl_Channel chan = nullptr;
  // Set while Tcl watches for readability: a member channel never blocks, so
  // it is ready at once, at end of file too.
  Tcl_TimerToken readyTimer = nullptr;
  bool archiveChecked = false;  // the archive was seen unchanged since its
                                // mount, at this channel's first read
  char name[48] = {};  // as registered with Tcl, unique among open channels
};

// Names of the member channels now open. Never freed: channels may still be
// closed during Tcl's finalisation at exit.
std::unordered_set<std::string>& OpenChannelNames() {
  static auto* names = new std::unordered_set<std::string>;
  return *names;
}
unsigned openCounter = 1;

// Channel buffer of members larger than Tcl's 4 KiB default. Measured on a
// 64 MiB member read in 64 KiB pieces: stored 1115 MB/s with 4 KiB, 2826
// with 64 KiB (3330 with 256 KiB); deflated 223 and 228 MB/s, LZMA no
// change (decoding dominates). Tcl allocates the buffer whole, so smaller
// members get one of their own size and the smallest keep the default.
constexpr int kLargeMemberBuffer = 65536;
constexpr int kTclDefaultBuffer = 4096;

int DriverInput(ClientData instanceData, char* buf, int toRead,
                int* errorCodePtr) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  // One fstat per channel, at its first read rather than at its open, which
  // costs no system call of its own: a member opened never reads anything.
  if (!c->archiveChecked) {
    if (!c->archive->StillIntact()) {
      *errorCodePtr = EIO;
      return -1;
    }
    c->archiveChecked = true;
  }
  return c->reader.Read(buf, toRead, errorCodePtr);
}

int DriverOutput(ClientData, const char*, int, int* errorCodePtr) {
  *errorCodePtr = EINVAL;
  return -1;
}

// Positions past a member's end may exceed what an int holds, as they may on
// a native file, so Tcl seeks through the wide procedure.
Tcl_WideInt DriverWideSeek(ClientData instanceData, Tcl_WideInt offset,
                           int mode, int* errorCodePtr) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  int64_t base = 0;
  if (mode == SEEK_CUR) base = c->reader.position();
  if (mode == SEEK_END) base = c->reader.size();
  if (offset > INT64_MAX - base) {
    *errorCodePtr = EOVERFLOW;
    return -1;
  }
  return c->reader.Seek(base + offset, errorCodePtr);
}

// Tcl calls DriverWideSeek; this serves only a caller of the old slot.
int DriverSeek(ClientData instanceData, long offset, int mode,
               int* errorCodePtr) {
  Tcl_WideInt position =
      DriverWideSeek(instanceData, offset, mode, errorCodePtr);
  if (position > INT_MAX) {
    *errorCodePtr = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(position);
}

// Fires once per readable watch; Tcl's notification calls DriverWatch again,
// which sets the next timer for as long as the watch lasts.
void ChannelReady(ClientData clientData) {
  auto* c = static_cast<CrapvfsChannel*>(clientData);
  c->readyTimer = nullptr;
  Tcl_NotifyChannel(c->chan, TCL_READABLE);
}

void DriverWatch(ClientData instanceData, int mask) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  if (mask & TCL_READABLE) {
    if (!c->readyTimer) {
      c->readyTimer = Tcl_CreateTimerHandler(0, ChannelReady, c);
    }
  } else if (c->readyTimer) {
    Tcl_DeleteTimerHandler(c->readyTimer);
    c->readyTimer = nullptr;
  }
}

int DriverGetHandle(ClientData, int, ClientData*) { return TCL_ERROR; }

int DriverClose(ClientData instanceData, Tcl_Interp*) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  if (c->readyTimer) Tcl_DeleteTimerHandler(c->readyTimer);
  OpenChannelNames().erase(c->name);
  c->~CrapvfsChannel();
  MemFree(c);
  return 0;
}

const Tcl_ChannelType vfsChannelType = {
    "crapvfs",              // typeName
    TCL_CHANNEL_VERSION_3,  // version: the first with wideSeekProc
    DriverClose,            // closeProc
    DriverInput,            // inputProc
    DriverOutput,           // outputProc
    DriverSeek,             // seekProc
    nullptr,                // setOptionProc: only Tcl's generic options
    nullptr,                // getOptionProc: only Tcl's generic options
    DriverWatch,            // watchProc
    DriverGetHandle,        // getHandleProc
    nullptr,                // close2Proc: closeProc serves
    nullptr,  // blockModeProc: -blocking changes only Tcl's own flag
    nullptr,  // flushProc
    nullptr,  // handlerProc
    DriverWideSeek,  // wideSeekProc
    nullptr,  // threadActionProc
    nullptr,  // truncateProc
};

// "crapvfs%x%x" of the node's address and the open counter. Two pairs of
// numbers can print alike, so the counter moves on until the name is free.
void NameChannel(CrapvfsChannel* c, const CrapvfsFile* node) {
  auto& names = OpenChannelNames();
  do {
    std::snprintf(
        c->name, sizeof c->name, "crapvfs%lx%x",
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(node) >> 12),
        openCounter++);
  } while (names.count(c->name));
  names.insert(c->name);
}

}  // namespace

Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode,
                            int) {
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
  if (!node) {
    // Below a mount point nothing can be created.
    SetOpenErrno(interp, pathPtr,
                 mode & (O_CREAT | O_WRONLY | O_RDWR) ? EROFS : ENOENT);
    return nullptr;
  }

  MemberExtent member = {node->isDirectory ? kMethodStored : node->method,
                         node->offset, node->compressedSize,
                         node->uncompressedSize};
  auto* c = new (MemAlloc(sizeof(CrapvfsChannel)))
      CrapvfsChannel(node->archive->handle, member);
  if (int code = c->reader.Start(); code != 0) {
    SetOpenErrno(interp, pathPtr, code);
    c->~CrapvfsChannel();
    MemFree(c);
    return nullptr;
  }
  NameChannel(c, node);
  c->chan = Tcl_CreateChannel(&vfsChannelType, c->name, c, TCL_READABLE);
  if (member.uncompressedSize > kTclDefaultBuffer) {
    Tcl_SetChannelBufferSize(
        c->chan, std::min(member.uncompressedSize, kLargeMemberBuffer));
  }
  return c->chan;
}

}  // namespace crapvfs
