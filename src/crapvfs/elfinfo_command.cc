// crapvfs::elfinfo (elfinfo_command.h): the ELF reader of the loader, over a
// Tcl channel so that native files and archive members read alike.
#include "crapvfs/elfinfo_command.h"

#include <string>
#include <vector>

#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "crapvfs/elf_dynamic.h"

namespace crapvfs {

using packshell::NewStringObj;

namespace {

// Builds a Tcl list of one string per item, in order. An empty vector gives an empty list.
Tcl_Obj* NewListObj(const std::vector<std::string>& items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const std::string& item : items) {
    Tcl_ListObjAppendElement(nullptr, list, NewStringObj(item));
  }
  return list;
}

// Adds the key and value with no interpreter for errors. A repeated key replaces the earlier
// value.
void Put(Tcl_Obj* dict, const char* key, Tcl_Obj* value) {
  Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

}  // namespace

int ElfInfoObjCmd(ClientData, Tcl_Interp* interp, int objc,
                  Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  // Stats first because the reader needs the file's size to bound every offset. The channel opens
  // only if the stat succeeded, and the stat buffer is freed before any return.
  Tcl_StatBuf* st = Tcl_AllocStatBuf();
  const int statResult = Tcl_FSStat(objv[1], st);
  const uint64_t size = static_cast<uint64_t>(Tcl_GetSizeFromStat(st));
  Tcl_Free(reinterpret_cast<char*>(st));
  Tcl_Channel chan = statResult == 0
                         ? Tcl_FSOpenFileChannel(interp, objv[1], "r", 0)
                         : nullptr;
  // A failed stat is reported with its errno. A failed open has already left Tcl's own message in
  // the interpreter.
  if (!chan) {
    if (statResult != 0) {
      const int code = Tcl_GetErrno();
      return packshell::SetPosixError(
          interp, code,
          Tcl_ObjPrintf("couldn't read \"%s\": %s", Tcl_GetString(objv[1]),
                        Tcl_ErrnoMsg(code)));
    }
    return TCL_ERROR;
  }
  // Binary translation, so that no end-of-line or encoding conversion changes the bytes or the
  // offsets the reader seeks to.
  Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
  ElfDynamic facts;
  packshell::Status status = ReadElfDynamic(
      [chan](uint64_t offset, void* buffer, size_t want) {
        if (Tcl_Seek(chan, static_cast<Tcl_WideInt>(offset), SEEK_SET) < 0) {
          return false;
        }
        return Tcl_Read(chan, static_cast<char*>(buffer),
                        static_cast<int>(want)) == static_cast<int>(want);
      },
      size, &facts);
  // Closed before the status is examined, so the channel is released on both the error and the
  // success path.
  Tcl_Close(nullptr, chan);
  if (!status.ok()) {
    return packshell::SetError(
        interp, status,
        Tcl_ObjPrintf("\"%s\": %s", Tcl_GetString(objv[1]),
                      packshell::Reason(status)));
  }
  Tcl_Obj* result = Tcl_NewDictObj();
  Put(result, "class", Tcl_NewIntObj(facts.elfClass));
  Put(result, "machine", NewStringObj(ElfMachineName(facts.machine)));
  Put(result, "soname", NewStringObj(facts.soname));
  Put(result, "needed", NewListObj(facts.needed));
  Put(result, "runpath", NewListObj(facts.runpath));
  // {library version ...}: the file's need of each version, as the loader
  // checks them at start.
  Tcl_Obj* versions = Tcl_NewListObj(0, nullptr);
  // A flat list alternating library and version, one pair per need: libc.so.6 GLIBC_2.17 libc.so.6
  // GLIBC_2.34.
  for (const VersionNeed& need : facts.versionNeeds) {
    Tcl_ListObjAppendElement(nullptr, versions, NewStringObj(need.library));
    Tcl_ListObjAppendElement(nullptr, versions, NewStringObj(need.version));
  }
  Put(result, "versions", versions);
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

}  // namespace crapvfs
