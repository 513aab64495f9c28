// The runtime's start-up hook and its own commands.
//
// Start-up mounts the archive appended to the running executable, so that
// the Tcl library, the boot script and a wrapped application's main script
// are all read from inside the one file.
#include "main/packshell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/tcl_holders.h"
#include "common/tcl_internals.h"
#include "common/tcl_result.h"
#include "crapvfs/archive_format.h"
#include "crapvfs/crapvfs.h"
#include "main/archive_layout.h"
#include "main/child_start.h"
#include "main/command_line.h"
#include "main/script_start.h"
#include "main/wrap_stamp.h"
#include "miniarc/miniarc.h"

namespace {

using packshell::ObjRef;

using packshell::kBootScript;
using packshell::kEncodingPath;
using packshell::kMainScript;
using packshell::kMountPoint;

constexpr char kWrappedVariable[] = "::packshell::wrapped";

// packshell::librarypath ?directory?
// The library path, the system encoding and the executable's name are
// process-wide values that Tcl keeps under its own locks (each thread reads
// a copy of its own): a change made in one thread is what every thread
// sees.
int LibraryPathObjCmd(ClientData, Tcl_Interp* interp, int objc,
                      Tcl_Obj* const objv[]) {
  if (objc == 1) {
    Tcl_SetObjResult(interp, TclGetLibraryPath());
    return TCL_OK;
  }
  // One directory, never split as a list.
  Tcl_Obj* directory = Tcl_DuplicateObj(objv[1]);
  TclSetLibraryPath(Tcl_NewListObj(1, &directory));
  // The system encoding's table is now looked for below the new directory.
  TclpSetInitialEncodings();
  // Tcl determines the executable's name again: from the running file's
  // absolute path, so that a cd since the start changes nothing.
  Tcl_FindExecutable(packshell::RunningExecutable().c_str());
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// packshell::loadMiniarc: gives the interpreter the archive-writing side of
// the runtime, and records the static package "miniarc" as loaded in it, as
// `load {} miniarc` would (Packshell_Init has registered it for the
// process). Arguments are ignored.
int LoadMiniarcObjCmd(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  if (Miniarc_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_StaticPackage(interp, "miniarc", Miniarc_Init, nullptr);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// The commands of the global namespace, read from its table and sorted:
// asking the interpreter through `info commands` cost more than a tenth of
// the start, and a hash set of them still a hundredth.
std::vector<Tcl_Command> GlobalCommands(Tcl_Interp* interp) {
  auto* global = reinterpret_cast<Namespace*>(Tcl_GetGlobalNamespace(interp));
  std::vector<Tcl_Command> commands;
  commands.reserve(global->cmdTable.numEntries);
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(&global->cmdTable, &search);
       entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
    commands.push_back(static_cast<Tcl_Command>(Tcl_GetHashValue(entry)));
  }
  std::sort(commands.begin(), commands.end());
  return commands;
}

// Sets up, once for the process, the stubs table through which TclX calls
// Tcl, which a static executable must set up itself. Tcl_InitStubs writes
// the table's process-wide pointers on every call, so it runs under
// `tclxMutex` until it has succeeded once; the pointers never change after.
std::mutex tclxMutex;
bool stubsReady = false;  // under tclxMutex

bool InitStubsOnce(Tcl_Interp* interp) {
  if (!stubsReady) {
    // The parentheses reach the stub library's function past tcl.h's macro.
    stubsReady = (Tcl_InitStubs)(interp, "8.6", 0) != nullptr;
  }
  return stubsReady;
}

// TclX contributes exactly `id`, `system` and `tclx_system`. Its OS command
// group creates several more; every command it added is removed again except
// those two. Interpreters of several threads may load the runtime at once:
// TclX's initialisation runs under one lock, so that whatever it sets up for
// the process the first time is set up once.
void InitTclX(Tcl_Interp* interp) {
  std::lock_guard<std::mutex> hold(tclxMutex);
  if (!InitStubsOnce(interp)) return;
  TclX_IdInit(interp);
  std::vector<Tcl_Command> before = GlobalCommands(interp);
  TclX_OsCmdsInit(interp);
  std::vector<Tcl_Command> after = GlobalCommands(interp);
  std::vector<Tcl_Command> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  for (Tcl_Command command : added) {
    const char* name = Tcl_GetCommandName(interp, command);
    if (std::strcmp(name, "system") == 0 ||
        std::strcmp(name, "tclx_system") == 0) {
      continue;
    }
    Tcl_DeleteCommandFromToken(interp, command);
  }
  Tcl_ResetResult(interp);
}

// Whether the file at `path` ends in an archive's end record, or cannot be
// read to tell. The bare runtime's does not.
bool EndsInArchive(const char* path) {
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return true;
  struct stat status;
  bool ends = true;
  if (fstat(fd, &status) == 0) {
    char magic[crapvfs::kMagicSize];
    ends =
        status.st_size >= crapvfs::kRecordSize &&
        pread(fd, magic, sizeof magic, status.st_size - crapvfs::kRecordSize) ==
            static_cast<ssize_t>(sizeof magic) &&
        std::memcmp(magic, crapvfs::kEndMagic, sizeof magic) == 0;
  }
  close(fd);
  return ends;
}

bool IsWrapped(Tcl_Interp* interp) {
  ObjRef name(Tcl_NewStringObj(kWrappedVariable, -1));
  Tcl_Obj* value = Tcl_ObjGetVar2(interp, name.get(), nullptr, TCL_GLOBAL_ONLY);
  int n;
  return value && Tcl_GetIntFromObj(interp, value, &n) == TCL_OK && n != 0;
}

}  // namespace

int Packshell_Init(Tcl_Interp* interp) {
  if (Crapvfs_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_StaticPackage(interp, "packshell", Packshell_Init, nullptr);
  // Registered for the whole process (Tcl keeps the list under its own
  // lock), so that `load {} miniarc` works in every interpreter of every
  // thread from the start, not only once some interpreter has run
  // packshell::loadMiniarc. Tcl adds a package it knows already only once.
  Tcl_StaticPackage(nullptr, "miniarc", Miniarc_Init, nullptr);
  Tcl_CreateObjCommand(interp, "packshell::librarypath", LibraryPathObjCmd,
                       nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "packshell::loadMiniarc", LoadMiniarcObjCmd,
                       nullptr, nullptr);
  InitTclX(interp);
  return TCL_OK;
}

namespace {

// Gives the interpreter the runtime's commands and mounts the running
// executable's archive. Only the main interpreter's start does this, before
// any script can make a thread; the mount then serves every thread.
int MountOwnArchive(Tcl_Interp* interp) {
  if (Packshell_Init(interp) != TCL_OK) return TCL_ERROR;
  const char* executable = Tcl_GetNameOfExecutable();
  if (!executable) {
    return packshell::SetError(interp, packshell::codes::kStartNoExecutable,
                               "cannot find the running executable");
  }
  return Crapvfs_Mount(interp, executable, kMountPoint);
}

// Mounts the running executable's archive and initialises the interpreter
// from it.
int InitFromArchive(Tcl_Interp* interp) {
  if (MountOwnArchive(interp) != TCL_OK) return TCL_ERROR;
  packshell::SetLibraryVariables(interp);
  // init.tcl adds the library's encoding directory to the search path only
  // when it is missing. Given its final value first, the search path costs
  // init.tcl no change and holds the archive's directory alone from the
  // start.
  ObjRef encodings(Tcl_NewStringObj(kEncodingPath, -1));
  Tcl_SetEncodingSearchPath(encodings.get());
  packshell::InstallTclInit(interp);
  return Tcl_Init(interp);
}

// Everything of the start but the command line; `wrapped` is set when the
// boot script declares the executable wrapped.
int StartRuntime(Tcl_Interp* interp, bool* wrapped) {
  int code = InitFromArchive(interp);
  // Child interpreters start from the archive too, or fail as this one did
  // rather than take the host's library. Only from now on: Tcl_Init runs
  // the hook's script in every interpreter, and this one had its own
  // tclInit.
  packshell::PrepareChildStarts();
  if (code != TCL_OK) return TCL_ERROR;
  // A missing or failing boot script does not stop start-up.
  ObjRef bootScript(Tcl_NewStringObj(kBootScript, -1));
  packshell::EvalScriptFile(interp, bootScript.get());
  *wrapped = IsWrapped(interp);
  return TCL_OK;
}

}  // namespace

namespace {

// Why the file at `path` is not what the wrap tool wrote, as its stamp
// records it: its size, and the end record's pointer to the archive's first
// header. Empty when both hold. Costs one stat and one read of 256 bytes.
std::string StampedFileProblem(const char* path,
                               const packshell::WrapStamp& stamp) {
  if (stamp.fileSize < 0) return "its wrap stamp is damaged";
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
  struct stat status;
  char record[crapvfs::kRecordSize + 1] = {};
  bool statted = fstat(fd, &status) == 0;
  bool read = statted && status.st_size == stamp.fileSize &&
              pread(fd, record, crapvfs::kRecordSize,
                    status.st_size - crapvfs::kRecordSize) ==
                  crapvfs::kRecordSize;
  close(fd);
  if (!statted) return "cannot read its size";
  if (status.st_size != stamp.fileSize) {
    return "the file has " + std::to_string(status.st_size) +
           " bytes where its wrapping wrote " +
           std::to_string(stamp.fileSize);
  }
  const char* firstHeader = record + crapvfs::kFirstHeaderField;
  if (!read || std::memcmp(record, crapvfs::kEndMagic, crapvfs::kMagicSize) ||
      std::strtoll(firstHeader, nullptr, 10) != stamp.archiveStart) {
    return "its end record is not the one its wrapping wrote";
  }
  return "";
}

// Ends the process when a wrapped executable cannot run its application:
// it never falls back to being a shell, which would run its first argument
// as a script. Says why on standard error, naming the file.
[[noreturn]] void FailWrappedStart(const char* executable,
                                   const std::string& reason) {
  std::fprintf(stderr,
               "packshell: %s: the application's archive is damaged: %s\n",
               executable ? executable : "(unknown executable)",
               reason.c_str());
  std::fflush(stderr);
  Tcl_Exit(1);
}

}  // namespace

int Packshell_Startup(Tcl_Interp* interp) {
  packshell::SetWholeCommandLine(interp);
  const packshell::WrapStamp stamp = packshell::ReadWrapStamp();
  const bool stamped = stamp.kind != packshell::WrapStamp::kUnset;
  if (stamped) {
    std::string problem =
        StampedFileProblem(Tcl_GetNameOfExecutable(), stamp);
    if (!problem.empty()) FailWrappedStart(Tcl_GetNameOfExecutable(), problem);
  }
  bool wrapped = false;
  int code = StartRuntime(interp, &wrapped);
  if (stamped && code != TCL_OK) {
    FailWrappedStart(Tcl_GetNameOfExecutable(),
                     Tcl_GetStringResult(interp));
  }
  if (stamped && !wrapped) {
    FailWrappedStart(Tcl_GetNameOfExecutable(), "it runs no main.tcl");
  }
  if (wrapped) {
    ObjRef mainScript(Tcl_NewStringObj(kMainScript, -1));
    Tcl_SetStartupScript(mainScript.get(),
                         packshell::ScriptFileEncoding(mainScript.get()));
    // A single script wrapped as main.tcl runs as it did under tclsh, where
    // argv0 named the script: the common test `[info script] eq $argv0`
    // that guards a script's main code holds. A folder application's
    // main.tcl was written for the executable's name.
    if (stamp.kind == packshell::WrapStamp::kSingleScript) {
      Tcl_SetVar2Ex(interp, "argv0", nullptr, mainScript.get(),
                    TCL_GLOBAL_ONLY);
    }
  } else {
    packshell::SetShellCommandLine(interp);
  }
  // Tcl's shell reports a failed start as "application-specific
  // initialization failed". A runtime that carries no archive at all (the
  // bare runtime, which the build runs) has nothing to report: it is a Tcl
  // shell with the built-in commands alone, as it is meant to be.
  if (code != TCL_OK && !EndsInArchive(Tcl_GetNameOfExecutable())) {
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
  return code;
}
