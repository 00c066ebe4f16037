#include "tests/support/log_capture.h"

#include <cstdio>
#include <sstream>

#include "common/log.h"

namespace testing_support {

LogCapture::LogCapture(uint32_t level) : file_(std::tmpfile()) {
  logger_->log_file = file_.get();
  logger_->LOG_LEVEL.store(level);
}

std::string LogCapture::text() {
  // Threads of the code under test go on logging while a test reads (the SSH client's output
  // reader, for one). The stream's own lock keeps their lines out until the position is back at
  // the end: a line written after the rewind would land on the first lines and overwrite them.
  std::FILE* f = file_.get();
  ::flockfile(f);
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  ::funlockfile(f);
  return out;
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

int LogCapture::count(const std::string& needle) {
  int n = 0;
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace testing_support
