#pragma once
// Runs the real corvzeltosrv program for a test, and plays its client: opens the shared objects
// the way Norvex opens them, sends one request and waits for the reply. Also a stand-in for
// systemd's notification socket.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service_rate_record.h"
#include "platform/os/global_objects.h"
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
  // Starts the service with the current environment plus `env`.
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env = {}) const;

 private:
  ScopedMachine machine_;
};

// The status file's fields ("STATE", "CHECKPOINT", ...), empty when there is none.
std::map<std::string, std::string> read_status_file(const std::string& path);

class ServiceTestClient {
 public:
  // Opens the three objects; false (with the error) when one cannot be opened or is refused.
  bool open(platform::Dword* error);
  // Sends one request and waits up to `limit` for the reply with this request's tag; the raw 12
  // reply bytes in *raw.
  std::optional<ServiceRateRecord> request(uint16_t device, std::chrono::milliseconds limit,
                                           std::vector<uint8_t>* raw = nullptr);

 private:
  std::unique_ptr<platform::GlobalEvent> write_;
  std::unique_ptr<platform::GlobalEvent> read_;
  std::unique_ptr<platform::GlobalMapping> view_;
  uint32_t next_tag_ = 1;
};

// Waits until the service's objects can be opened.
bool wait_for_service_objects(std::chrono::milliseconds limit);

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
