#pragma once
// Talks to a running program's UI control channel as a user (or the desktop) would.
#include <chrono>
#include <string>

namespace testing_support {

class UiControlClient {
 public:
  // Connects to the socket, retrying until it appears or the limit passes.
  explicit UiControlClient(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~UiControlClient();
  UiControlClient(const UiControlClient&) = delete;
  UiControlClient& operator=(const UiControlClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends one command line and returns the reply line ("" when the channel closed).
  std::string command(const std::string& line);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace testing_support
