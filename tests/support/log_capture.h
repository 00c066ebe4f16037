#pragma once
// A logger of its own for one test, writing into a temporary file, and what was written.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/logger_scope.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(uint32_t level);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything written so far; other threads may go on logging meanwhile.
  std::string text();
  std::vector<std::string> lines();
  // Number of lines containing `needle`.
  int count(const std::string& needle);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Declared before the logger that writes into it, so that it closes only after that logger is
  // no longer installed.
  std::unique_ptr<std::FILE, Closer> file_;
  LoggerScope logger_;
};

}  // namespace testing_support
