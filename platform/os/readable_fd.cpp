/*
 * Checks readiness with a zero-timeout poll, retrying when a signal interrupts it.
 */
#include "platform/os/readable_fd.h"

#include <poll.h>

#include <cerrno>

namespace platform {

namespace {

bool readable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

}  // namespace

bool ReadableFd::try_acquire() {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    // Zero means nothing is ready yet.
    if (n >= 0) return n > 0 && readable(p.revents);
    if (errno != EINTR) return false;
  }
}

// Reuses the wait's own poll result instead of polling again.
bool ReadableFd::acquire_ready(short revents) { return readable(revents); }

}  // namespace platform
