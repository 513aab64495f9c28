// The process's command line and the running file. Tcl's shell loop reads a
// first argument as a script to run before any start-up code can look at
// it; the runtime decides instead, once it knows whether the executable is
// a wrapped application, whose command line is entirely its own.
#include "main/command_line.h"

#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <string>


namespace packshell {
namespace {

// Written once by SaveCommandLine in main, before Tcl or any other thread
// runs; read-only after, so they need no lock. Only the main interpreter's
// start reads them: other interpreters, of any thread, have no command line.
int savedArgc = 0;
char** savedArgv = nullptr;

// A value from the process's own bytes, in the system encoding.
Tcl_Obj* NativeObj(const char* text) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(nullptr, text, -1, &ds);
  Tcl_Obj* obj =
      Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

void SetGlobal(Tcl_Interp* interp, const char* name, Tcl_Obj* value) {
  Tcl_SetVar2Ex(interp, name, nullptr, value, TCL_GLOBAL_ONLY);
}

// Sets argv0, argv, argc and tcl_interactive as Tcl's shell does, with the
// arguments from `first` on in argv.
void SetArgumentVariables(Tcl_Interp* interp, Tcl_Obj* argv0, int first,
                          bool interactive) {
  Tcl_Obj* argv = Tcl_NewListObj(0, nullptr);
  for (int i = first; i < savedArgc; ++i) {
    Tcl_ListObjAppendElement(nullptr, argv, NativeObj(savedArgv[i]));
  }
  SetGlobal(interp, "argv0", argv0);
  SetGlobal(interp, "argc", Tcl_NewIntObj(savedArgc - first));
  SetGlobal(interp, "argv", argv);
  SetGlobal(interp, "tcl_interactive", Tcl_NewIntObj(interactive));
}

}  // namespace

void SaveCommandLine(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
}

const std::string& RunningExecutable() {
  static const std::string path = [] {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) return std::string(buffer, length);
    // Without /proc: the path the kernel was given to execute, never
    // argv[0], which whoever starts the process chooses freely (bash's
    // `exec -a`), and which would pick whose archive runs. It may be
    // relative to the directory the process started in, which is still
    // the current one: nothing has run that could change it.
    const char* executed =
        reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (executed == nullptr || executed[0] == '\0') return std::string();
    if (executed[0] == '/') return std::string(executed);
    if (getcwd(buffer, sizeof buffer) == nullptr) return std::string();
    return std::string(buffer) + "/" + executed;
  }();
  return path;
}

void SetWholeCommandLine(Tcl_Interp* interp) {
  SetArgumentVariables(interp, NativeObj(savedArgc > 0 ? savedArgv[0] : ""), 1,
                       isatty(0));
}

void SetShellCommandLine(Tcl_Interp* interp) {
  Tcl_Obj* script = nullptr;
  const char* encoding = nullptr;
  int first = 1;
  if (savedArgc > 3 && std::strcmp(savedArgv[1], "-encoding") == 0 &&
      savedArgv[3][0] != '-') {
    script = NativeObj(savedArgv[3]);
    encoding = savedArgv[2];
    first = 4;
  } else if (savedArgc > 1 && savedArgv[1][0] != '-') {
    script = NativeObj(savedArgv[1]);
    first = 2;
  }
  Tcl_SetStartupScript(script, encoding);
  SetArgumentVariables(
      interp, script ? script : NativeObj(savedArgc > 0 ? savedArgv[0] : ""),
      first, !script && isatty(0));
}

}  // namespace packshell
