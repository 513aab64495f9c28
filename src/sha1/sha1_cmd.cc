// The sha1 command: digests of strings and channels, one-shot or collected
// over several calls through descriptors, returned as text in base 2 to 64.
// The command reads channels itself and can copy what it reads to a second
// channel, so that a file is copied and digested in one pass.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/alloc.h"
#include "common/tcl_result.h"
#include "sha1/sha1.h"
#include "sha1/sha1_int.h"

namespace packshell::sha1 {

namespace {

// The chunk of the reading loop, which every channel can be read in.
constexpr int kChunkSize = 4096;
// The block read straight from a regular file's descriptor. Measured on a
// cached 256 MiB file: 64 KiB to 1 MiB blocks read and digest alike; 256 KiB
// stays within the second-level cache between read and digest.
constexpr size_t kDescriptorBlockSize = 256 * 1024;

const char* const options[] = {"-chan",   "-copychan", "-final",
                               "-init",   "-log2base", "-maxbytes",
                               "-string", "-update",   nullptr};
enum Option {
  kChan,
  kCopyChan,
  kFinal,
  kInit,
  kLog2Base,
  kMaxBytes,
  kString,
  kUpdate
};

// What the usage message answers: a wrong argument count, or an option
// given without its value, each with Tcl's own code for it.
enum class UsageFault { kArguments, kMissingValue };

int Usage(Tcl_Interp* interp, const char* name,
          UsageFault fault = UsageFault::kArguments) {
  Tcl_ResetResult(interp);
  Tcl_AppendResult(
      interp, "wrong # args: should be either:\n", "  ", name,
      " ?-log2base log2base? -string string\n", " or\n", "  ", name,
      " ?-log2base log2base? ?-copychan chanID? -chan chanID\n", " or\n", "  ",
      name, " -init (returns descriptor)\n", "  ", name,
      " -update descriptor ?-maxbytes n? ?-copychan chanID? -chan "
      "chanID\n",
      "    (any number of -update calls, returns number of bytes "
      "read)\n",
      "  ", name, " ?-log2base log2base? -final descriptor\n",
      " The default log2base is 4 (hex)", nullptr);
  if (fault == UsageFault::kMissingValue) {
    const ErrorCode& code = codes::kArgumentMissing;
    Tcl_SetErrorCode(interp, code.package, code.kind, code.detail, nullptr);
  } else {
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
  }
  return TCL_ERROR;
}

// The message of a failed read or write: command, channel, then the system's
// message, which Tcl_PosixError also leaves as the error code.
int ChannelFailure(Tcl_Interp* interp, const char* name, Tcl_Channel chan) {
  int code = Tcl_GetErrno();
  return SetPosixError(interp, code,
                       Tcl_ObjPrintf("%s: %s%s", name, Tcl_GetChannelName(chan),
                                     Tcl_ErrnoMsg(code)));
}

// The value of a channel option for the reading side: a channel open both
// ways reports a two-element list, input first; an empty -eofchar comes as
// "{}".
std::string InputOption(Tcl_Channel chan, const char* option) {
  Tcl_DString value;
  Tcl_DStringInit(&value);
  std::string result = "?";
  if (Tcl_GetChannelOption(nullptr, chan, option, &value) == TCL_OK) {
    result = Tcl_DStringValue(&value);
    int count;
    const char** elements;
    if (Tcl_SplitList(nullptr, result.c_str(), &count, &elements) == TCL_OK) {
      result = count > 0 ? elements[0] : "";
      Tcl_Free(reinterpret_cast<char*>(elements));
    }
  }
  Tcl_DStringFree(&value);
  return result;
}

// The file descriptor from which `chan` may be read directly, or -1. Reading
// it leaves the script exactly what reading through the channel would: the
// channel is a plain regular file with nothing stacked on it and nothing in
// its buffers, reading blocks, and its input is taken byte for byte (no
// end-of-line translation, no end-of-file character). Tcl_Read converts no
// encoding, but only channels set to binary qualify: the rule stays the one
// scripts know, `fconfigure -translation binary`. Tcl asks the descriptor
// for the channel's position, so `tell` stays right.
int DirectDescriptor(Tcl_Channel chan) {
  if (std::strcmp(Tcl_GetChannelType(chan)->typeName, "file") != 0 ||
      Tcl_GetTopChannel(chan) != chan || Tcl_InputBuffered(chan) != 0 ||
      Tcl_OutputBuffered(chan) != 0) {
    return -1;
  }
  if (InputOption(chan, "-blocking") != "1" ||
      InputOption(chan, "-encoding") != "binary" ||
      InputOption(chan, "-translation") != "lf" ||
      !InputOption(chan, "-eofchar").empty()) {
    return -1;
  }
  ClientData handle;
  if (Tcl_GetChannelHandle(chan, TCL_READABLE, &handle) != TCL_OK) return -1;
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return fd;
}

struct ReadRequest {
  Tcl_Channel chan;
  Tcl_Channel copyChan;  // or nullptr
  Tcl_WideInt maxBytes;  // > 0 bounds the bytes read; 0 reads to the end
};

// The message of a number option's value out of range, in the words the
// command has always used for -log2base.
int RangeFailure(Tcl_Interp* interp, const ErrorCode& code, const char* option,
                 Tcl_Obj* value, const char* range) {
  return SetError(interp, code,
                  std::string("parameter to ") + option + " \"" +
                      Tcl_GetString(value) + "\" must be " + range);
}

// Reads `request.chan` into `context` (and copies it), adding the bytes to
// `*added`. On a failure the bytes before it are in `context` and `*added`.
int ReadChannel(Tcl_Interp* interp, const char* name,
                const ReadRequest& request, Sha1Context* context,
                uint64_t* added) {
  bool bounded = request.maxBytes > 0;
  Tcl_WideInt remaining = request.maxBytes;
  int fd = DirectDescriptor(request.chan);
  size_t bufferSize = fd >= 0 ? kDescriptorBlockSize : kChunkSize;
  MemPtr<char> buffer(static_cast<char*>(MemAlloc(bufferSize)));

  auto consume = [&](const char* bytes, size_t length) {
    SHA1Update(context, bytes, length);
    *added += length;
    if (request.copyChan &&
        Tcl_Write(request.copyChan, bytes, static_cast<int>(length)) < 0) {
      return ChannelFailure(interp, name, request.copyChan);
    }
    if (bounded) remaining -= static_cast<Tcl_WideInt>(length);
    return TCL_OK;
  };

  // Large blocks straight from the descriptor until its end; the loop below
  // then meets the end through the channel, so that `eof` reports it.
  while (fd >= 0) {
    size_t want = bufferSize;
    if (bounded && remaining < static_cast<Tcl_WideInt>(want)) {
      want = static_cast<size_t>(remaining);
    }
    ssize_t got = read(fd, buffer.get(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Tcl_SetErrno(errno);
      return ChannelFailure(interp, name, request.chan);
    }
    if (got == 0) break;
    if (consume(buffer.get(), static_cast<size_t>(got)) != TCL_OK) {
      return TCL_ERROR;
    }
    if (bounded && remaining <= 0) return TCL_OK;
  }

  for (;;) {
    int chunk = kChunkSize;
    if (bounded && remaining < chunk) chunk = static_cast<int>(remaining);
    int got = Tcl_Read(request.chan, buffer.get(), chunk);
    if (got < 0) return ChannelFailure(interp, name, request.chan);
    if (got == 0) return TCL_OK;
    if (consume(buffer.get(), static_cast<size_t>(got)) != TCL_OK) {
      return TCL_ERROR;
    }
    if (bounded && remaining <= 0) return TCL_OK;
  }
}

// One call's options, as the parse leaves them. The objects are the call's
// arguments, valid for the call.
struct Sha1Call {
  ReadRequest request = {nullptr, nullptr, 0};
  Tcl_Obj* descriptor = nullptr;  // -update's or -final's
  Tcl_Obj* string = nullptr;
  bool update = false;
  bool init = false;  // -init was met: nothing else is to be done
  int log2base = 4;
};

// Reads the options in order into `call`, each checked as it is met; stops
// at -init, which ends the call whatever follows.
int ParseCall(Tcl_Interp* interp, const char* name, int objc,
              Tcl_Obj* const objv[], Sha1Call* call) {
  for (int i = 1; i < objc; ++i) {
    int option;
    if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &option) !=
        TCL_OK) {
      return TCL_ERROR;
    }
    if (option == kInit) {
      call->init = true;
      return TCL_OK;
    }
    if (i + 1 >= objc) {
      return Usage(interp, name, UsageFault::kMissingValue);
    }
    Tcl_Obj* value = objv[++i];
    int mode;
    switch (option) {
      case kChan:
        call->request.chan =
            Tcl_GetChannel(interp, Tcl_GetString(value), &mode);
        if (!call->request.chan) return TCL_ERROR;
        if (!(mode & TCL_READABLE)) {
          return SetError(interp, codes::kSha1ChannelNotReadable,
                          std::string("chan \"") + Tcl_GetString(value) +
                              "\" wasn't opened for reading");
        }
        break;
      case kCopyChan:
        call->request.copyChan =
            Tcl_GetChannel(interp, Tcl_GetString(value), &mode);
        if (!call->request.copyChan) return TCL_ERROR;
        if (!(mode & TCL_WRITABLE)) {
          return SetError(interp, codes::kSha1ChannelNotWritable,
                          std::string("copychan \"") + Tcl_GetString(value) +
                              "\" wasn't opened for writing");
        }
        break;
      case kLog2Base: {
        // Read wide: Tcl_GetIntFromObj wraps values up to 2^32 in magnitude,
        // so that -4294967292 would pass as 4.
        Tcl_WideInt wide;
        if (Tcl_GetWideIntFromObj(interp, value, &wide) != TCL_OK) {
          return TCL_ERROR;
        }
        if (wide < 1 || wide > 6) {
          return RangeFailure(interp, codes::kSha1ValueLog2Base, "-log2base",
                              value, "integer in range 1...6");
        }
        call->log2base = static_cast<int>(wide);
        break;
      }
      case kMaxBytes:
        if (Tcl_GetWideIntFromObj(interp, value, &call->request.maxBytes) !=
            TCL_OK) {
          return TCL_ERROR;
        }
        if (call->request.maxBytes < 0) {
          return RangeFailure(interp, codes::kSha1ValueMaxBytes, "-maxbytes",
                              value, "an integer of 0 or more");
        }
        break;
      case kString:
        call->string = value;
        break;
      case kFinal:
        call->descriptor = value;
        break;
      case kUpdate:
        call->descriptor = value;
        call->update = true;
        break;
    }
  }
  return TCL_OK;
}

// -init: a fresh descriptor's name.
int HandOutDescriptor(Tcl_Interp* interp, ContextTable& table) {
  int slot = table.Acquire();
  if (slot < 0) {
    return SetPosixError(interp, ENOMEM,
                         "not enough memory for another sha1 descriptor");
  }
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("sha1%d", slot));
  return TCL_OK;
}

// Digests what `call` names: a string or a channel, one-shot or into a
// descriptor, and answers the count read (-update) or the digest.
int Digest(Tcl_Interp* interp, const char* name, ContextTable& table,
           const Sha1Call& call) {
  // A one-shot call (no descriptor) works on a context of its own, on this
  // thread's stack. A descriptor's context is checked out of the table for
  // the call: the work is done on the copy, with no lock held, and another
  // call on the same descriptor (another thread's, or one that a script run
  // by the channel read makes) is refused until it is checked back in.
  Sha1Context context;
  uint64_t total = 0;
  int slot = -1;
  if (call.descriptor) {
    const char* text = Tcl_GetString(call.descriptor);
    switch (table.Checkout(text, &slot, &context, &total)) {
      case ContextTable::Checked::kOk:
        break;
      case ContextTable::Checked::kInvalid:
        return SetError(
            interp, codes::kSha1DescriptorUnknown,
            std::string("invalid sha1 descriptor \"") + text + "\"");
      case ContextTable::Checked::kBusy:
        return SetError(interp, codes::kSha1DescriptorBusy,
                        std::string("sha1 descriptor \"") + text +
                            "\" is in use by another sha1 call");
    }
  } else {
    SHA1Init(&context);
  }
  uint64_t added = 0;
  int code = TCL_OK;
  if (call.string) {
    added = UpdateWithValue(&context, call.string);
  } else if (call.request.chan) {
    code = ReadChannel(interp, name, call.request, &context, &added);
  }
  // A failed read keeps in the descriptor the bytes read before it, but
  // does not count them as read.
  if (slot > 0 && (code != TCL_OK || call.update)) {
    table.Checkin(slot, context, code == TCL_OK ? total + added : total);
  }
  if (code != TCL_OK) return code;

  if (call.update) {
    Tcl_SetObjResult(interp,
                     Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(added)));
    return TCL_OK;
  }
  uint8_t digest[20];
  SHA1Final(&context, digest);
  std::string result;
  if (!call.string) result = std::to_string(total + added);
  result += DigestText(digest, call.log2base);
  if (slot > 0) table.Release(slot);
  Tcl_SetObjResult(
      interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
  return TCL_OK;
}

int Sha1_Cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  ContextTable& table = ProcessTable();
  const char* name = Tcl_GetString(objv[0]);
  if (!table.usable()) {
    return SetPosixError(interp, ENOMEM,
                         "not enough memory for the sha1 context table");
  }
  if (objc < 2) return Usage(interp, name);
  Sha1Call call;
  if (ParseCall(interp, name, objc, objv, &call) != TCL_OK) return TCL_ERROR;
  if (call.init) return HandOutDescriptor(interp, table);
  if (call.string && call.request.chan) return Usage(interp, name);
  if (!call.string && !call.request.chan && !call.descriptor) {
    return Usage(interp, name);
  }
  return Digest(interp, name, table, call);
}

}  // namespace

}  // namespace packshell::sha1

int Sha1_Init(Tcl_Interp* interp) {
  // The table is made at the first call in the process and kept: other
  // interpreters, of this thread or another, may hold descriptors in it.
  packshell::sha1::ProcessTable();
  Tcl_CreateObjCommand(interp, "sha1", packshell::sha1::Sha1_Cmd, nullptr,
                       nullptr);
  return TCL_OK;
}
