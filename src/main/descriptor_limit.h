// The number of descriptors a process of the runtime may hold open.
#pragma once

namespace packshell {
// Lowers the soft RLIMIT_NOFILE to FD_SETSIZE when it is above: Tcl 8.6's
// notifier waits with select(2), whose fd_set holds descriptors below
// FD_SETSIZE only, and a fileevent on a higher one aborts the process (or,
// built without the C library's checks, writes past the set). With the
// limit lowered, the open, socket or accept that would have made such a
// descriptor fails with EMFILE instead. The hard limit stays, and children
// inherit the lowered soft limit. Call at the start of the process, before
// Tcl makes any thread or descriptor; does nothing when the limit cannot be
// read or set.
void CapDescriptorLimit();
}  // namespace packshell
