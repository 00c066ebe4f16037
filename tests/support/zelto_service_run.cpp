#include "tests/support/zelto_service_run.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace zelto::common;

namespace testing_support {

ServiceMachine::ServiceMachine() = default;

std::string ServiceMachine::status_path() const {
  return machine_.root() + "/run/corvala/services/" + kZeltoServiceName + ".status";
}

std::unique_ptr<ChildProcess> ServiceMachine::start(std::map<std::string, std::string> env) const {
  return std::make_unique<ChildProcess>(std::vector<std::string>{CORVZELTOSRV_BIN}, env, output_path());
}

std::map<std::string, std::string> read_status_file(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool ServiceTestClient::open(platform::Dword* error) {
  write_ = platform::GlobalEvent::open(kServiceWriteEventName, kServiceObjectsMode, error);
  if (!write_) return false;
  read_ = platform::GlobalEvent::open(kServiceReadEventName, kServiceObjectsMode, error);
  if (!read_) return false;
  view_ = platform::GlobalMapping::open(kServiceSharedMemoryName, kServiceSharedMemoryBytes, kServiceObjectsMode, error);
  return view_ != nullptr;
}

std::optional<ServiceRateRecord> ServiceTestClient::request(uint16_t device, std::chrono::milliseconds limit,
                                                            std::vector<uint8_t>* raw) {
  const uint32_t tag = next_tag_++;
  read_->reset();
  ServiceRateRecord req{};
  req.device = device;
  encode_service_rate_record(req, view_->data());
  write_service_tag(view_->data(), kServiceRequestTagOffset, tag);
  write_->set();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (read_->wait(static_cast<platform::Dword>(left.count())) != platform::kWaitObject0) continue;
    if (read_service_tag(view_->data(), kServiceReplyTagOffset) != tag) continue;
    if (raw != nullptr) raw->assign(view_->data(), view_->data() + kServiceRateRecordBytes);
    return decode_service_rate_record(view_->data());
  }
  return std::nullopt;
}

bool wait_for_service_objects(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    ServiceTestClient c;
    platform::Dword error = 0;
    if (c.open(&error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::istringstream lines(std::string(buf, static_cast<std::size_t>(n)));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) got_.push_back(line);
    }
  }
  return got_;
}

}  // namespace testing_support
