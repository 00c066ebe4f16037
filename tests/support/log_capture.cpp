#include "tests/support/log_capture.h"

#include <sstream>

#include "common/log.h"

namespace testing_support {

LogCapture::LogCapture(uint32_t level)
    : file_(std::tmpfile()), saved_file_(log_file), saved_level_(LOG_LEVEL.load()) {
  log_file = file_;
  LOG_LEVEL.store(level);
}

LogCapture::~LogCapture() {
  log_file = saved_file_;
  LOG_LEVEL.store(saved_level_);
  if (file_ != nullptr) std::fclose(file_);
}

std::string LogCapture::text() {
  std::fflush(file_);
  std::rewind(file_);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  std::fseek(file_, 0, SEEK_END);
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
