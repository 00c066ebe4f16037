/*
 * Connects to a Unix stream socket and exchanges newline-ended lines: each command sends one line,
 * and replies are cut from a buffer that keeps any bytes read past the first newline for the next
 * command.
 */
#include "tests/support/ui_control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace testing_support {

UiControlClient::UiControlClient(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most one byte less than sun_path is copied, so the path always ends in a
  // NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return;
    }
    if (fd >= 0) ::close(fd);
    // Retries every 20 ms; if the deadline passes, fd_ stays -1 and command returns "".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

UiControlClient::~UiControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UiControlClient::command(const std::string& line) {
  if (fd_ < 0) return "";
  std::string out = line + "\n";
  if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return reply;
    }
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support
