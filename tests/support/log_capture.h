#pragma once
// Points the log line at a temporary file for one test and gives back what was written.
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(uint32_t level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text();
  std::vector<std::string> lines();
  // Number of lines containing `needle`.
  int count(const std::string& needle);

 private:
  std::FILE* file_;
  std::FILE* saved_file_;
  uint32_t saved_level_;
};

}  // namespace testing_support
