// The process's command line, saved by main, and what the start-up hook
// makes of it; the running file, found from the kernel.
#pragma once

#include <tcl.h>

#include <string>

namespace packshell {

// Keeps the process's arguments, exactly as main received them, for the
// start-up hook; call once, before Tcl_MainEx runs and before any other
// thread exists. They are only read after that, by the main thread's start.
void SaveCommandLine(int argc, char** argv);
// The absolute path of the running file, from the kernel: /proc/self/exe,
// or where /proc is not mounted the path given to execve (AT_EXECFN), made
// absolute; never argv[0]. Empty when neither can be had. Found at the
// first call, which ShellMain makes before anything can change the current
// directory, and fixed for the process: any thread may ask.
const std::string& RunningExecutable();

// argv0 is the program's own name and argv every argument after it;
// tcl_interactive says whether standard input is a terminal. The start-up
// script is left as it is.
void SetWholeCommandLine(Tcl_Interp* interp);

// As Tcl's shell reads a command line: "-encoding name script" or a first
// argument not beginning with "-" names the start-up script (then argv0) and
// leaves argv; otherwise there is no start-up script and tcl_interactive
// says whether standard input is a terminal.
void SetShellCommandLine(Tcl_Interp* interp);

}  // namespace packshell
