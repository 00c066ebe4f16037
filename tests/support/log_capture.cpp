#include "tests/support/log_capture.h"

#include <sstream>

#include "common/log.h"

namespace testing_support {

LogCapture::LogCapture(uint32_t level) : file_(std::tmpfile()) {
  logger_->log_file = file_.get();
  logger_->LOG_LEVEL.store(level);
}

std::string LogCapture::text() {
  std::fflush(file_.get());
  std::rewind(file_.get());
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) out.append(buf, n);
  std::fseek(file_.get(), 0, SEEK_END);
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
