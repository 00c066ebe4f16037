#include "platform/os/process.h"

#include <cstdio>
#include <unistd.h>

namespace platform {

void exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace platform
