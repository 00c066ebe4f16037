#pragma once
// The receiving end of systemd's notification socket for a test: a datagram socket bound to a
// file in the test's folder, named by NOTIFY_SOCKET for as long as the object lives, so that
// sd_notify in this process and its children (and systemd-notify) send to it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform::testing_notify {

constexpr const char* kNotifyVariable = "NOTIFY_SOCKET";
// sd_notify's messages are short; systemd itself accepts up to a page and a half.
constexpr std::size_t kMaxMessage = 4096;

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    if (const char* v = std::getenv(kNotifyVariable)) {
      had_ = true;
      saved_ = v;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::setenv(kNotifyVariable, path.c_str(), 1);
  }
  ~NotifyListener() {
    if (had_) {
      ::setenv(kNotifyVariable, saved_.c_str(), 1);
    } else {
      ::unsetenv(kNotifyVariable);
    }
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }

  // Every message received so far, oldest first (sending is synchronous, so a message sent
  // before the call is there).
  std::vector<std::string> take() {
    std::vector<std::string> messages;
    char buf[kMaxMessage];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      messages.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  bool had_ = false;
  std::string saved_;
};

}  // namespace platform::testing_notify
