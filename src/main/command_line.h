// What the start-up hook makes of the command line that main saved.
#pragma once

#include <tcl.h>

namespace packshell {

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
