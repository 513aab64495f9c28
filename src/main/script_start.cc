// The scripts every start runs from the archive: init.tcl (through the
// tclInit command that Tcl_Init calls), boot.tcl and a wrapped
// application's main.tcl. They are sourced as Tcl sources any file, only
// cheaper where that cannot change what they mean.
//
// Measured on an empty script, the conversion of these files from the system
// encoding was an eighth of the whole start, and compiling Tcl's own search
// for init.tcl, which can only find the archive's (tcl_library is always
// set), a further twelfth.
#include "main/script_start.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "main/archive_layout.h"

namespace packshell {
namespace {

// The system encodings in which every byte below 0x80 is the ASCII
// character: in these, a file of such bytes alone reads the same whatever
// the encoding named. (The C locale gives iso8859-1.)
bool SystemEncodingIsAsciiBased() {
  const char* name = Tcl_GetEncodingName(nullptr);
  return name && (std::strcmp(name, "utf-8") == 0 ||
                  std::strcmp(name, "iso8859-1") == 0 ||
                  std::strcmp(name, "ascii") == 0);
}

// Whether `length` bytes are all 0x01 to 0x7F: text that Tcl holds
// internally exactly as it is stored (a NUL would need two bytes there).
// Eight bytes at a time: a byte of 0x80 or more shows in its own top bit,
// a zero byte in the top bit of the subtraction's borrow.
bool IsPlainAscii(const unsigned char* bytes, size_t length) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  uint64_t flagged = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    flagged |= word | ((word - kOnes) & ~word);
  }
  for (; i < length; ++i) {
    flagged |= bytes[i] == 0 ? 0x80 : bytes[i];
  }
  return (flagged & kTops) == 0;
}

// tclInit, which Tcl_Init runs when the command exists. Like Tcl's, it
// removes itself.
int TclInitObjCmd(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_DeleteCommand(interp, "tclInit");
  return SourceInitScript(interp);
}

}  // namespace

void SetLibraryVariables(Tcl_Interp* interp) {
  // With tcl_library set, Tcl_Init looks for init.tcl there and nowhere
  // else: a damaged library fails the start instead of quietly taking the
  // host's.
  Tcl_SetVar2(interp, "tcl_library", nullptr, kTclLibrary, TCL_GLOBAL_ONLY);
  // init.tcl builds auto_path from the environment (TCLLIBPATH) only when
  // there is none yet; given one, it costs init.tcl no walk of the
  // environment (two, a fiftieth of the start), and none of TCLLIBPATH's
  // directories comes in. init.tcl then appends the library's directory,
  // its parent and directories of the host; the boot script sets the whole
  // value.
  Tcl_SetVar2(interp, "auto_path", nullptr, "", TCL_GLOBAL_ONLY);
}

const char* ScriptFileEncoding(Tcl_Obj* pathPtr) {
  if (!SystemEncodingIsAsciiBased()) return nullptr;
  Tcl_Channel chan = Tcl_FSOpenFileChannel(nullptr, pathPtr, "r", 0);
  if (!chan) return nullptr;
  Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
  ObjRef bytes(Tcl_NewObj());
  int count = Tcl_ReadChars(chan, bytes.get(), -1, 0);
  Tcl_Close(nullptr, chan);
  if (count < 0) return nullptr;
  int length;
  const unsigned char* data = Tcl_GetByteArrayFromObj(bytes.get(), &length);
  return IsPlainAscii(data, static_cast<size_t>(length)) ? "identity" : nullptr;
}

// Tcl's own tclInit looks through a list of directories that begins with
// tcl_library; the runtime always sets tcl_library, and a start must never
// fall back to a directory of the host, so this looks there alone, and
// otherwise does as Tcl's does: sources init.tcl at the global level and,
// when that is missing or fails, fails with Tcl's message, which carries the
// source's error.
int SourceInitScript(Tcl_Interp* interp) {
  Tcl_Obj* library =
      Tcl_GetVar2Ex(interp, "tcl_library", nullptr, TCL_GLOBAL_ONLY);
  ObjRef directories(Tcl_NewListObj(library ? 1 : 0, &library));
  std::string errors;
  if (library) {
    Tcl_Obj* initName = Tcl_NewStringObj("init.tcl", -1);
    ObjRef initFile(Tcl_FSJoinToPath(library, 1, &initName));
    if (Tcl_FSAccess(initFile.get(), F_OK) == 0) {
      if (EvalScriptFile(interp, initFile.get()) == TCL_OK) {
        Tcl_UnsetVar2(interp, "tclDefaultLibrary", nullptr, TCL_GLOBAL_ONLY);
        return TCL_OK;
      }
      ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
      ObjRef key(Tcl_NewStringObj("-errorinfo", -1));
      Tcl_Obj* errorInfo = nullptr;
      Tcl_DictObjGet(nullptr, options.get(), key.get(), &errorInfo);
      errors = std::string(Tcl_GetString(initFile.get())) + ": " +
               Tcl_GetStringResult(interp) + "\n" +
               (errorInfo ? Tcl_GetString(errorInfo) : "") + "\n";
    }
  }
  Tcl_UnsetVar2(interp, "tclDefaultLibrary", nullptr, TCL_GLOBAL_ONLY);
  std::string message =
      "Can't find a usable init.tcl in the following directories: \n    " +
      std::string(Tcl_GetString(directories.get())) + "\n\n" + errors +
      "\n\nThis probably means that Tcl wasn't installed properly.\n";
  Tcl_ResetResult(interp);
  return SetError(interp, codes::kStartNoInit, message);
}

int EvalScriptFile(Tcl_Interp* interp, Tcl_Obj* pathPtr) {
  return Tcl_FSEvalFileEx(interp, pathPtr, ScriptFileEncoding(pathPtr));
}

void InstallTclInit(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "tclInit", TclInitObjCmd, nullptr, nullptr);
}

}  // namespace packshell
