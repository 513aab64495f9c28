// The package "miniarc": its initialisation, which packshell::loadMiniarc
// runs and which also serves as the static package's init function, and the
// zip stub.
#include "miniarc/commands.h"
#include "miniarc/messages.h"
#include "miniarc/miniarc.h"
#include "sha1/sha1.h"

namespace miniarc {

int MiniarcZipAddFileObjCmd(ClientData, Tcl_Interp* interp, int,
                            Tcl_Obj* const[]) {
  // A stub that reported success would let a script ship an archive without
  // the file it meant to add.
  return SetError(interp, codes::kZipUnsupported,
                  "zip archives are not supported");
}

}  // namespace miniarc

namespace {

// One step of the package's initialisation: a command to create, or (with
// no procedure) a package to provide at version 0.1.
struct InitStep {
  const char* name;
  Tcl_ObjCmdProc* command;  // null: `name` is a package
};

// The order is fixed: each group of commands followed by the packages that
// announce it, "miniarc" last of all. Read only: interpreters of several
// threads may run the initialisation at once.
const InitStep kInitSteps[] = {
    {"miniarc::tar::addfile", miniarc::MiniarcTarAddFileObjCmd},
    {"miniarc::tar", nullptr},
    {"miniarc::zip::addfile", miniarc::MiniarcZipAddFileObjCmd},
    {"miniarc::crap::none::addfile", miniarc::MiniarcCrapAddNoneObjCmd},
    {"miniarc::crap::zlib::addfile", miniarc::MiniarcCrapAddZlibObjCmd},
    // Beyond the writers above, for the wrap tool: LZMA members, members
    // written in one pass with their digests, members copied as stored, the
    // end record, where a mounted archive begins, and the format's limits.
    {"miniarc::crap::lzma::addfile", miniarc::MiniarcCrapAddLzmaObjCmd},
    {"miniarc::crap::pack", miniarc::MiniarcCrapPackObjCmd},
    {"miniarc::crap::copy", miniarc::MiniarcCrapCopyObjCmd},
    {"miniarc::crap::end", miniarc::MiniarcCrapEndObjCmd},
    {"miniarc::crap::start", miniarc::MiniarcCrapStartObjCmd},
    {"miniarc::crap::limits", miniarc::MiniarcCrapLimitsObjCmd},
    {"miniarc::crap", nullptr},
    {"miniarc::crap::none", nullptr},
    {"miniarc::crap::zlib", nullptr},
    {"miniarc::crap::lzma", nullptr},
    {"miniarc::gzip", miniarc::MiniarcGzipObjCmd},
    {"miniarc::gunzip", miniarc::MiniarcGunzipObjCmd},
    {"miniarc", nullptr},
};

}  // namespace

int Miniarc_Init(Tcl_Interp* interp) {
  // sha1 comes first, its result not examined.
  Sha1_Init(interp);
  for (const InitStep& step : kInitSteps) {
    if (step.command) {
      Tcl_CreateObjCommand(interp, step.name, step.command, nullptr, nullptr);
    } else {
      Tcl_PkgProvide(interp, step.name, "0.1");
    }
  }
  return TCL_OK;
}
