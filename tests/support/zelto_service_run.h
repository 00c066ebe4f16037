#pragma once
// Runs the real corvzeltosrv program for a test, and plays its client: connects to the service's
// socket the way Norvex does, sends one request and waits for the reply on that connection. Also
// a stand-in for systemd's notification socket.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service_rate_record.h"
#include "platform/net/local_socket.h"
#include "platform/os/win_types.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

using namespace zelto::common;

// A machine folder (ZELTO_ROOT of this process and of the service) and the service's output.
class ServiceMachine {
 public:
  ServiceMachine();
  const std::string& root() const { return machine_.root(); }
  std::string output_path() const { return machine_.root() + "/service-out.txt"; }
  std::string status_path() const;
  std::string output() const { return read_file(output_path()); }
  // Starts the service with the current environment plus `env`; its output goes to `output`
  // (output_path() when empty).
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env = {}, std::string output = {}) const;

 private:
  ScopedMachine machine_;
};

// The status file's fields ("STATE", "CHECKPOINT", ...), empty when there is none.
std::map<std::string, std::string> read_status_file(const std::string& path);

// One request on a connection of its own: connected and sent at once, answered when asked.
class ServiceCall {
 public:
  // Connects and sends the 12-byte request for `device`; ok() is false (with the errno value in
  // error()) when either fails.
  explicit ServiceCall(uint16_t device);
  // Connects and sends `bytes` as they are (any length).
  explicit ServiceCall(const std::vector<uint8_t>& bytes);
  ~ServiceCall();
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;
  bool ok() const { return fd_ >= 0 && error_ == 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }
  // Waits up to `limit` for the 12 reply bytes; the raw bytes in *raw.
  std::optional<ServiceRateRecord> reply(std::chrono::milliseconds limit, std::vector<uint8_t>* raw = nullptr);
  // Whether the service closed the connection without a reply within `limit`.
  bool closed_without_reply(std::chrono::milliseconds limit);
  void close();

 private:
  void send(const std::vector<uint8_t>& bytes);
  int fd_ = -1;
  int error_ = 0;
};

class ServiceTestClient {
 public:
  // Sends one request on a new connection and waits up to `limit` for its reply; the raw 12 reply
  // bytes in *raw.
  std::optional<ServiceRateRecord> request(uint16_t device, std::chrono::milliseconds limit,
                                           std::vector<uint8_t>* raw = nullptr);
};

// Listens on the service's socket as the service does (for a stand-in of the service); nullptr when
// it cannot.
std::unique_ptr<platform::LocalListener> listen_as_service();

// Waits until the service's socket takes connections.
bool wait_for_service_objects(std::chrono::milliseconds limit);
// Whether a connection to the service's socket can be made now (the errno value when not).
bool service_reachable(int* error = nullptr);

// Holds a service's status lock as its running process does, so that a status file written by a
// test reads as a live service's.
class StatusLockHolder {
 public:
  explicit StatusLockHolder(const std::string& service_name);
  ~StatusLockHolder();
  StatusLockHolder(const StatusLockHolder&) = delete;
  StatusLockHolder& operator=(const StatusLockHolder&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A datagram socket where sd_notify messages arrive (NOTIFY_SOCKET).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  const std::string& path() const { return path_; }
  // Every message received so far and within `wait` more.
  std::vector<std::string> messages(std::chrono::milliseconds wait);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

}  // namespace testing_support
