/*
 * Waits in poll on the descriptor and the stop event's wait descriptor together, and reads only
 * after the descriptor itself reports input.
 */
#include "platform/ui/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

InputResult read_input(int fd, char* buf, std::size_t len, const Event& stop, std::size_t* got) {
  *got = 0;
  for (;;) {
    // Without a stop event the second entry is -1, which poll ignores, so only the descriptor is
    // watched.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop ? stop->wait_fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return InputResult::Failed;
    }
    // A set stop wins over input that arrived in the same wake.
    if (stop && stop->is_set()) return InputResult::Stopped;
    if (fds[0].revents == 0) continue;
    const ssize_t r = ::read(fd, buf, len);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return InputResult::Data;
    }
    if (r == 0) return InputResult::End;
    if (errno == EINTR || errno == EAGAIN) continue;
    return InputResult::Failed;
  }
}

}  // namespace platform
