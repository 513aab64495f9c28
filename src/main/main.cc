// Process entry: Tcl's own shell main loop, with the runtime's start-up hook.
#include <tcl.h>

#include "packshell.h"

int main(int argc, char** argv) {
  packshell::argv0 = argv[0];
  Tcl_Main(argc, argv, Packshell_Startup);
  return 0;
}
