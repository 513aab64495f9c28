// Process entry of the plain runtime: Tcl's shell with the runtime's
// start-up hook.
#include "main/packshell.h"

int main(int argc, char** argv) {
  return packshell::ShellMain(argc, argv, Packshell_Startup);
}
