// Process entry: Tcl's own shell main loop, with the runtime's start-up hook.
#include <tcl.h>

#include <string>
#include <vector>

#include "main/packshell.h"

int main(int argc, char** argv) {
  packshell::SaveCommandLine(argc, argv);
  // Tcl finds the executable from argv[0]. The runtime's own archive is in
  // the running file, whatever a launcher put in argv[0]: Tcl is given the
  // file's own path instead. A start-up script is named before Tcl_MainEx
  // looks at the arguments, so that it takes none of them for its own; the
  // start-up hook decides what the command line means.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  std::string executable = packshell::RunningExecutable();
  args[0] = executable.data();
  Tcl_FindExecutable(args[0]);
  Tcl_SetStartupScript(Tcl_NewStringObj(packshell::kCommandLinePending, -1),
                       nullptr);
  Tcl_MainEx(argc, args.data(), Packshell_Startup, Tcl_CreateInterp());
  return 0;
}
