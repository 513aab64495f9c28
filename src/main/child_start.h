// Child interpreters that start as the main one does.
#pragma once

namespace packshell {
// From now on, every interpreter that Tcl initialises (a child made by
// `interp create` without -safe, in any thread) sources init.tcl from the
// runtime's archive and then the boot script, as the main interpreter does,
// instead of Tcl's own search, which looks in directories of the host and
// takes package and module paths from the environment. Call once, before
// any such interpreter is made.
void PrepareChildStarts();
}  // namespace packshell
