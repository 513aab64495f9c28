// Member channels: read-only, seekable Tcl channels over one member of an
// archive. The member's bytes come from a MemberReader (member_reader.cc);
// the procedures here translate its results for Tcl and tell Tcl that the
// channel is always ready. Each channel holds a reference on its mount's
// archive handle and copies of the member's sizes and offset, so it never
// looks at the archive tree again once it is open and outlives an unmount.
// A channel serves one thread at a time and may move to another
// (thread::transfer, detach and attach); the set of open channel names is
// shared by all threads.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "common/alloc.h"
#include "crapvfs/channel.h"
#include "crapvfs/filesystem.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemFree;

namespace {

struct CrapvfsChannel {
  // Takes over the caller's reference on `handle`.
  CrapvfsChannel(ArchiveHandle* handle, const MemberExtent& member)
      : archive(handle), reader(*handle, member) {}
  ~CrapvfsChannel() { archive->Release(); }

  ArchiveHandle* archive;  // holds a reference; the reader reads through it
  MemberReader reader;
  Tcl_Channel chan = nullptr;
  // Set while Tcl watches for readability: a member channel never blocks, so
  // it is ready at once, at end of file too.
  // The timer belongs to the thread that set it: it is cancelled when the
  // channel leaves a thread and set again in the thread it joins.
  Tcl_TimerToken readyTimer = nullptr;
  bool watchingReadable = false;  // the last watch mask asked for reading
  bool archiveChecked = false;  // the archive was seen unchanged since its
                                // mount, at this channel's first read
  char name[48] = {};  // as registered with Tcl, unique among open channels
};

// Names of the member channels now open, in every thread. Never freed:
// channels may still be closed during Tcl's finalisation at exit.
struct OpenChannels {
  std::mutex lock;
  std::unordered_set<std::string> names;
  unsigned counter = 1;
};
OpenChannels& openChannels = *new OpenChannels;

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
  c->watchingReadable = (mask & TCL_READABLE) != 0;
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

// A timer fires only in the thread that made it: the channel's goes with it
// when it leaves a thread, and a watch still set arms one in the thread it
// joins.
void DriverThreadAction(ClientData instanceData, int action) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  if (action == TCL_CHANNEL_THREAD_REMOVE) {
    if (c->readyTimer) {
      Tcl_DeleteTimerHandler(c->readyTimer);
      c->readyTimer = nullptr;
    }
  } else if (c->watchingReadable && !c->readyTimer) {
    c->readyTimer = Tcl_CreateTimerHandler(0, ChannelReady, c);
  }
}

int DriverClose(ClientData instanceData, Tcl_Interp*) {
  auto* c = static_cast<CrapvfsChannel*>(instanceData);
  if (c->readyTimer) Tcl_DeleteTimerHandler(c->readyTimer);
  {
    std::lock_guard lock(openChannels.lock);
    openChannels.names.erase(c->name);
  }
  c->~CrapvfsChannel();
  MemFree(c);
  return 0;
}

const Tcl_ChannelType vfsChannelType = {
    "crapvfs",              // typeName
    TCL_CHANNEL_VERSION_5,  // version: threadActionProc, truncateProc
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
    DriverThreadAction,  // threadActionProc
    nullptr,  // truncateProc: the channel is read-only
};

// "crapvfs%x%x" of the node's address and the open counter. Two pairs of
// numbers can print alike, so the counter moves on until the name is free.
void NameChannel(CrapvfsChannel* c, const CrapvfsNode* node) {
  std::lock_guard lock(openChannels.lock);
  auto& names = openChannels.names;
  unsigned& openCounter = openChannels.counter;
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
  // Nothing below a mount point can be created or changed: a mode that
  // would fails here, as the kernel fails it on a read-only filesystem,
  // rather than giving a channel whose first write fails.
  if (mode & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC | O_APPEND)) {
    SetOpenErrno(interp, pathPtr, EROFS);
    return nullptr;
  }
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (!node) {
    SetOpenErrno(interp, pathPtr, ENOENT);
    return nullptr;
  }

  MemberExtent member = node->extent();
  auto* c = new (MemAlloc(sizeof(CrapvfsChannel)))
      CrapvfsChannel(RetainNodeHandle(node), member);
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
