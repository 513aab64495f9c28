// Child interpreters that start as the main one does.
#pragma once

namespace packshell {
// From now on, every interpreter that Tcl initialises (a child made by
// `interp create` without -safe, in any thread) sources init.tcl from the
// runtime's archive and then the boot script, as the main interpreter does,
// instead of Tcl's own search, which looks in directories of the host and
// takes package and module paths from the environment. Call once, from the
// main thread's start, before any such interpreter or any other thread is
// made: the process-wide pre-init script it sets is read without a lock.
void PrepareChildStarts();
}  // namespace packshell
