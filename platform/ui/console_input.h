#pragma once
// Reading standard input (or any descriptor) while staying stoppable: the wait polls the
// descriptor beside a stop event, so a reader blocked on a terminal that never types again still
// ends when its thread is asked to stop.
#include <cstddef>

#include "platform/os/event.h"

namespace platform {

inline constexpr int kStandardInputFd = 0;

enum class InputResult {
  Data,     // *got bytes were read (at least one)
  End,      // end of input: no writer is left
  Failed,   // the read failed
  Stopped,  // `stop` was signalled first
};

// Waits until `fd` has input or `stop` is signalled, then reads at most `len` bytes into `buf`.
InputResult read_input(int fd, char* buf, std::size_t len, const Event& stop, std::size_t* got);

}  // namespace platform
