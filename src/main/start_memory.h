// The memory every start touches, faulted in ahead of use.
#pragma once

namespace packshell {
// Populates the executable's code and the top of malloc's heap, each in one
// system call, before the start touches them page by page; call first thing
// in main, while the process has one thread (the heap's layout it relies on
// is the main arena's). Does nothing where the kernel or the allocator
// cannot do it.
void PrefaultStartMemory();
}  // namespace packshell
