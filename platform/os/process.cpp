/*
 * Flushes every C stdio stream, then ends the process at once through _exit.
 */
#include "platform/os/process.h"

#include <unistd.h>
#include <cstdio>

namespace platform {

void exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace platform
