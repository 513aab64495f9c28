// The package "miniarc": its initialisation, which packshell::loadMiniarc
// runs and which also serves as the static package's init function, the zip
// stub, and the one way its commands fail with a message.
#include "common/tcl_result.h"
#include "miniarc/miniarc.h"
#include "miniarc/miniarc_int.h"
#include "sha1/sha1.h"

namespace miniarc {

int Fail(Tcl_Interp* interp, const std::string& message) {
  packshell::SetErrorResult(
      interp,
      Tcl_NewStringObj(message.data(), static_cast<int>(message.size())));
  return TCL_ERROR;
}

int MiniarcZipAddFileObjCmd(ClientData, Tcl_Interp* interp, int,
                            Tcl_Obj* const[]) {
  // A stub that reported success would let a script ship an archive without
  // the file it meant to add.
  return Fail(interp, "zip archives are not supported");
}

}  // namespace miniarc

int Miniarc_Init(Tcl_Interp* interp) {
  // The order is fixed: sha1 first, then each group of commands followed by
  // the packages that announce it, "miniarc" last of all.
  Sha1_Init(interp);
  Tcl_CreateObjCommand(interp, "miniarc::tar::addfile",
                       miniarc::MiniarcTarAddFileObjCmd, nullptr, nullptr);
  Tcl_PkgProvide(interp, "miniarc::tar", "0.1");
  Tcl_CreateObjCommand(interp, "miniarc::zip::addfile",
                       miniarc::MiniarcZipAddFileObjCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "miniarc::crap::none::addfile",
                       miniarc::MiniarcCrapAddNoneObjCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "miniarc::crap::zlib::addfile",
                       miniarc::MiniarcCrapAddZlibObjCmd, nullptr, nullptr);
  // Beyond the writers above, for the wrap tool: LZMA members, members
  // copied as stored, the end record and where a mounted archive begins.
  Tcl_CreateObjCommand(interp, "miniarc::crap::lzma::addfile",
                       miniarc::MiniarcCrapAddLzmaObjCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "miniarc::crap::copy",
                       miniarc::MiniarcCrapCopyObjCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "miniarc::crap::end",
                       miniarc::MiniarcCrapEndObjCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "miniarc::crap::start",
                       miniarc::MiniarcCrapStartObjCmd, nullptr, nullptr);
  Tcl_PkgProvide(interp, "miniarc::crap", "0.1");
  Tcl_PkgProvide(interp, "miniarc::crap::none", "0.1");
  Tcl_PkgProvide(interp, "miniarc::crap::zlib", "0.1");
  Tcl_PkgProvide(interp, "miniarc::crap::lzma", "0.1");
  Tcl_CreateObjCommand(interp, "miniarc::gzip", miniarc::MiniarcGzipObjCmd,
                       nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "miniarc::gunzip", miniarc::MiniarcGunzipObjCmd,
                       nullptr, nullptr);
  Tcl_PkgProvide(interp, "miniarc", "0.1");
  return TCL_OK;
}
