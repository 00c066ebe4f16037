/*
 * Helpers that run the service program for a test and talk to it over its Unix stream socket.
 * ServiceMachine gives the service a private root folder and output file. ServiceCall connects and
 * sends in its constructor, and reply() or closed_without_reply() then read on that same
 * descriptor within poll deadlines. listen_as_service, service_reachable and
 * wait_for_service_objects serve tests that take the service's place or wait for it.
 * StatusLockHolder takes the status lock with an open-file-description lock, and NotifySocket
 * gathers newline-separated datagrams across calls.
 */
#include "tests/support/zelto_service_run.h"

#include "platform/os/paths.h"
#include "platform/os/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace zelto::common;

namespace testing_support {

ServiceMachine::ServiceMachine() = default;

std::string ServiceMachine::status_path() const {
  return machine_.root() + "/run/corvala/services/" + kZeltoServiceName + ".status";
}

std::unique_ptr<ChildProcess> ServiceMachine::start(std::map<std::string, std::string> env, std::string output) const {
  return std::make_unique<ChildProcess>(std::vector<std::string>{CORVZELTOSRV_BIN}, env,
                                        output.empty() ? output_path() : output);
}

std::map<std::string, std::string> read_status_file(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  // Each line splits at its first '=': "A=b=c" gives key A and value "b=c". Lines without '=' are
  // skipped, a repeated key keeps its last value, and a missing file gives an empty map.
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

namespace {

int connect_to_service(int* error) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed sun_path keeps its last byte as the terminator, so a path that is too long is cut
  // short.
  std::strncpy(addr.sun_path, service_socket_path().c_str(), sizeof addr.sun_path - 1);
  // A failed socket() and a failed connect() both report errno and return -1; only a descriptor
  // that was made is closed.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *error = 0;
  return fd;
}

// Waits up to `limit` for the descriptor to be readable (data, end of stream or error).
bool readable_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative time left is clamped to 0, so poll checks once instead of waiting without end.
    const int n = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (n > 0) return true;
    // EINTR restarts the wait with the time still left; a timeout or any other error counts as not
    // readable.
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

ServiceCall::ServiceCall(uint16_t device) {
  ServiceRateRecord req{};
  req.device = device;
  std::vector<uint8_t> bytes(kServiceRateRecordBytes);
  encode_service_rate_record(req, bytes.data());
  send(bytes);
}

ServiceCall::ServiceCall(const std::vector<uint8_t>& bytes) { send(bytes); }

ServiceCall::~ServiceCall() { close(); }

void ServiceCall::send(const std::vector<uint8_t>& bytes) {
  // The descriptor stays open after sending so the reply is read on this connection; error_ keeps
  // the errno of the failed connect or send.
  fd_ = connect_to_service(&error_);
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; a partial send
    // continues from the bytes still unsent.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = errno;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void ServiceCall::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One deadline covers all reads, so partial reads share `limit` rather than each getting it.
std::optional<ServiceRateRecord> ServiceCall::reply(std::chrono::milliseconds limit, std::vector<uint8_t>* raw) {
  if (!ok()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t bytes[kServiceRateRecordBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!readable_within(fd_, left)) return std::nullopt;
    // poll has reported the socket readable, so MSG_DONTWAIT keeps this read from blocking; EINTR
    // or EAGAIN go round to wait again.
    const ssize_t n = recv(fd_, bytes + got, sizeof bytes - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream or an error before all bytes arrived gives nullopt, and bytes already read are
    // dropped.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (raw != nullptr) raw->assign(bytes, bytes + sizeof bytes);
  return decode_service_rate_record(bytes);
}

bool ServiceCall::closed_without_reply(std::chrono::milliseconds limit) {
  if (fd_ < 0 || !readable_within(fd_, limit)) return false;
  uint8_t byte = 0;
  const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT);
  // Only an orderly close or a reset counts; a byte of data means a reply came, so the answer is
  // false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<ServiceRateRecord> ServiceTestClient::request(uint16_t device, std::chrono::milliseconds limit,
                                                            std::vector<uint8_t>* raw) {
  ServiceCall call(device);
  return call.reply(limit, raw);
}

std::unique_ptr<platform::LocalListener> listen_as_service() {
  // A stand-in's backlog: the few requests of one test at a time.
  constexpr int kStandInBacklog = 4;
  platform::paths::make_dirs(platform::paths::runtime_dir());
  platform::LocalListenerSetup setup;
  setup.path = service_socket_path();
  setup.lock_path = service_socket_lock_path();
  setup.mode = kServiceSocketMode;
  setup.backlog = kStandInBacklog;
  // The failure detail is not passed on; callers see only a null listener.
  platform::ListenFailure failure;
  return platform::LocalListener::create(setup, &failure);
}

bool service_reachable(int* error) {
  int err = 0;
  const int fd = connect_to_service(&err);
  if (error != nullptr) *error = err;
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool wait_for_service_objects(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Probes every 20 ms, closing each probe connection at once; a limit of zero or less returns
  // false without trying.
  while (std::chrono::steady_clock::now() < deadline) {
    if (service_reachable()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

StatusLockHolder::StatusLockHolder(const std::string& service_name) {
  const std::string path = platform::service_status_lock_file(service_name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // F_OFD_SETLK with l_start and l_len zero locks the whole file without waiting; when another
  // holder has it, the descriptor is closed and held() is false.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

StatusLockHolder::~StatusLockHolder() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A socket file left at the path would make bind fail, so it is removed first.
  unlink(path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::vector<std::string> NotifySocket::messages(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Reads until no datagram arrives before the deadline; a wait of zero drains only what is
    // already queued.
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::istringstream lines(std::string(buf, static_cast<std::size_t>(n)));
    // Each datagram splits at newlines, empty lines dropped; got_ keeps growing, so a later call
    // also returns earlier messages.
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) got_.push_back(line);
    }
  }
  return got_;
}

}  // namespace testing_support
