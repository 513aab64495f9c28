// How the start sources the archive's scripts (init.tcl, boot.tcl, a wrapped
// application's main.tcl): as Tcl sources any file, with the system
// encoding's conversion skipped where it cannot change the text.
#pragma once

#include <tcl.h>

namespace packshell {

// The encoding to read the script file `pathPtr` (a held path) in:
// "identity", Tcl's byte-for-byte copy, when the file holds only bytes 0x01
// to 0x7F and the system encoding reads those as ASCII, so that the text is
// the same either way; otherwise null, for the system encoding. Reads the
// file once to tell.
const char* ScriptFileEncoding(Tcl_Obj* pathPtr);

// Tcl_FSEvalFileEx of `pathPtr` in the encoding above. These work on the
// interpreter and objects they are given alone, so the interpreters of
// several threads may start at once.
int EvalScriptFile(Tcl_Interp* interp, Tcl_Obj* pathPtr);

// Sets what Tcl_Init reads before it looks for init.tcl: tcl_library, the
// archive's library, and auto_path, empty (the boot script gives it its
// value). Call just before Tcl_Init, in the main interpreter and in every
// child.
void SetLibraryVariables(Tcl_Interp* interp);

// What tclInit does: sources $tcl_library/init.tcl at the global level and
// nothing else, or fails with Tcl's "Can't find a usable init.tcl" message
// when that is missing or fails. Unsets tclDefaultLibrary, as Tcl's does.
int SourceInitScript(Tcl_Interp* interp);

// Defines the tclInit command that Tcl_Init then runs instead of its own: it
// does SourceInitScript. Call just before Tcl_Init; the command removes
// itself when it runs.
void InstallTclInit(Tcl_Interp* interp);

}  // namespace packshell
