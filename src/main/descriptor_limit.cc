// The soft descriptor limit, kept within what Tcl's select notifier can
// watch. Descriptors are handed out lowest first, so a process whose limit is
// FD_SETSIZE never holds one that select cannot put in its set.
#include "main/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/select.h>

namespace packshell {

void CapDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= FD_SETSIZE) {
    return;
  }
  limit.rlim_cur = FD_SETSIZE;
  // Lowering a soft limit is always allowed; should it fail all the same,
  // the process runs as it would have without this.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace packshell
