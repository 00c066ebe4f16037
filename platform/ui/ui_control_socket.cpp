#include "platform/ui/ui_control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ui/ui_control_commands.h"

namespace platform::ui::control {

struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool closing = false;  // the peer is gone or misbehaved: drop after what can still be sent
};

namespace {

constexpr mode_t kSocketMode = 0600;
constexpr int kListenBacklog = 8;
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxLineBytes = 64 * 1024;  // a longer line ends the connection
constexpr size_t kReadChunk = 4096;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

// A socket file nobody serves any more may go; a live one or anything else stays.
bool clear_path(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return false;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (live) return false;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Binds `fd` to `path` with mode 0600 from its first moment: the socket is made in a private
// folder, given its mode there and renamed into place. A path whose private twin would be too
// long for a socket address is bound in place and given its mode after.
bool bind_private(int fd, const std::string& path) {
  sockaddr_un addr{};
  std::string folder = parent_of(path) + "/.uictl-XXXXXX";
  const std::string temp = folder + "/s";
  if (!fill_address(temp, addr)) {
    return fill_address(path, addr) && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           chmod(path.c_str(), kSocketMode) == 0;
  }
  if (mkdtemp(folder.data()) == nullptr) return false;
  const std::string made = folder + "/s";  // mkdtemp filled in the X's
  fill_address(made, addr);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  chmod(made.c_str(), kSocketMode) == 0 && rename(made.c_str(), path.c_str()) == 0;
  unlink(made.c_str());
  rmdir(folder.c_str());
  return ok;
}

void flush(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.out.clear();  // the peer is gone: what it did not read is lost
    c.closing = true;
    return;
  }
}

void serve_client(Client& c) {
  char buffer[kReadChunk];
  while (!c.closing) {
    const ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n > 0) {
      c.in.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closing = true;
    break;
  }
  for (size_t end; (end = c.in.find('\n')) != std::string::npos;) {
    std::string line = c.in.substr(0, end);
    c.in.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    c.out += run_command(line) + "\n";
  }
  if (c.in.size() > kMaxLineBytes) {
    c.out += "error line too long\n";
    c.in.clear();
    c.closing = true;
  }
  flush(c);
}

}  // namespace

Server::~Server() {
  close_fd(listen_fd_);
  close_fd(stop_fd_);
}

bool Server::start(const std::string& path) {
  path_ = path;
  if (!clear_path(path)) return false;
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || !bind_private(listen_fd_, path)) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || listen(listen_fd_, kListenBacklog) != 0) {
    unlink(path.c_str());
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    unlink(path.c_str());
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void Server::stop() {
  const uint64_t one = 1;
  while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  // Only our own socket: another program may have taken the path since.
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) unlink(path_.c_str());
}

void Server::serve() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Client& c : clients) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].revents != 0) serve_client(clients[i]);
    }
    std::erase_if(clients, [](Client& c) {
      if (!c.closing || !c.out.empty()) return false;
      close_fd(c.fd);
      return true;
    });
    if (fds[1].revents != 0) accept_clients(clients);
  }
  for (Client& c : clients) close_fd(c.fd);
}

void Server::accept_clients(std::vector<Client>& clients) {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (clients.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    clients.push_back(Client{fd, {}, {}, false});
  }
}

}  // namespace platform::ui::control
