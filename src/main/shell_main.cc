// The process's entry as Tcl's shell, shared by every executable of the
// runtime (plain and with Tk): they differ only in their start-up hook.
#include <tcl.h>

#include <string>
#include <vector>

#include "main/command_line.h"
#include "main/descriptor_limit.h"
#include "main/packshell.h"
#include "main/start_memory.h"

int packshell::ShellMain(int argc, char** argv, Tcl_AppInitProc* startup) {
  PrefaultStartMemory();
  CapDescriptorLimit();
  SaveCommandLine(argc, argv);
  // Tcl finds the executable from argv[0]. The runtime's own archive is in
  // the running file, whatever a launcher put in argv[0]: Tcl is given the
  // file's own path instead. A start-up script is named before Tcl_MainEx
  // looks at the arguments, so that it takes none of them for its own; the
  // start-up hook decides what the command line means.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  std::string executable = RunningExecutable();
  args[0] = executable.data();
  Tcl_FindExecutable(args[0]);
  Tcl_SetStartupScript(Tcl_NewStringObj(kCommandLinePending, -1), nullptr);
  Tcl_MainEx(argc, args.data(), startup, Tcl_CreateInterp());
  return 0;
}
