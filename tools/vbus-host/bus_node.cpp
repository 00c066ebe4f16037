/*
 * Publishes a bus node on disk and takes it down again. create() makes the folder and binds the
 * control and data listeners. It writes the node file last, through a temporary file and a rename,
 * so a reader sees either no node or a complete one whose endpoints already accept connections.
 * Every failure in create() calls remove(), which also runs from the destructor and is guarded by
 * created_, so a second call does nothing. accept_connection() takes connections from either
 * listener one at a time.
 */
#include "bus_node.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vbus {

namespace {

constexpr const char* kNodesSubdir = "/run/corvala/devices";
constexpr const char* kNodeFile = "node";
constexpr const char* kControlEndpoint = "control";
constexpr const char* kDataEndpoint = "data";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kNodeFileMode = 0644;
// Only the handle being served and the next open wait here.
constexpr int kBacklog = 4;

// Creates each prefix that ends before a '/' and then the whole path, so "/a/b/c" makes "/a",
// "/a/b" and "/a/b/c" in turn. The search starts at pos + 1, so a leading slash never gives an
// empty first step. A folder that already exists is accepted, which lets a second run over the
// same path succeed.
bool make_dirs(const std::string& path, std::string& error) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) {
      error = "cannot create " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int listen_on(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Rejecting a path of exactly sun_path's size keeps one byte free for the terminator that the
  // memcpy copies.
  if (path.size() >= sizeof addr.sun_path) {
    error = "endpoint path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());  // left by a simulator that was killed
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool write_file_atomically(const std::string& path, const std::string& content, std::string& error) {
  // The process id in the temporary name keeps two processes writing the same node apart. rename()
  // then replaces the node file in one step within the same folder.
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNodeFileMode);
  bool ok = fd >= 0;
  if (ok) {
    ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = (close(fd) == 0) && ok;
  }
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
  }
  return ok;
}

}  // namespace

BusNode::~BusNode() { remove(); }

bool BusNode::create(const Options& options, std::string& error) {
  std::string root = options.root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  dir_ = root + kNodesSubdir + "/" + options.instance;
  if (!make_dirs(dir_, error)) return false;
  // Set before the listeners exist, so a failure below still lets remove() unlink whatever was
  // made and remove the folder.
  created_ = true;
  control_fd_ = listen_on(dir_ + "/" + kControlEndpoint, error);
  if (control_fd_ < 0) {
    remove();
    return false;
  }
  data_fd_ = listen_on(dir_ + "/" + kDataEndpoint, error);
  if (data_fd_ < 0) {
    remove();
    return false;
  }
  std::string content = "InterfaceClass=" + options.interface_class + "\n";
  for (const auto& id : options.hardware_ids) content += "HardwareID=" + id + "\n";
  if (!write_file_atomically(dir_ + "/" + kNodeFile, content, error)) {
    remove();
    return false;
  }
  return true;
}

void BusNode::remove() {
  if (!created_) return;
  created_ = false;
  unlink((dir_ + "/" + kNodeFile).c_str());
  if (control_fd_ >= 0) close(control_fd_);
  if (data_fd_ >= 0) close(data_fd_);
  control_fd_ = data_fd_ = -1;
  unlink((dir_ + "/" + kControlEndpoint).c_str());
  unlink((dir_ + "/" + kDataEndpoint).c_str());
  // Only the instance's own folder is removed, and only once it is empty; the parent folders made
  // by make_dirs stay.
  rmdir(dir_.c_str());
}

int accept_connection(int listener) {
  int fd;
  // Only a call interrupted by a signal is retried; any other failure gives -1 to the caller.
  do {
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace vbus
