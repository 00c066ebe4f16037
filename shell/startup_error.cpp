#include "shell/startup_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace zelto::shell {

namespace {
constexpr const char* kProgramName = "norvex";
constexpr std::size_t kLineBytes = 1024;
}  // namespace

void report_startup_error(const char* format, ...) {
  // The first failure is the cause; what fails after it only follows from it.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  char text[kLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line = std::string(kProgramName) + ": " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace zelto::shell
