#pragma once
// The phone simulator (tools/phone-sim/phone_sim.py) as a child process of a test: started with
// the test's options, waited for until it listens, and its record of what it received.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class PhoneSimProcess {
 public:
  // Starts a plain-TCP phone for one connection on `listen` (an ephemeral port), recording into
  // a file of its own, with no keep-alives after association, plus the options in `extra`.
  explicit PhoneSimProcess(const std::vector<std::string>& extra, const std::string& listen = "127.0.0.2");
  ~PhoneSimProcess();
  PhoneSimProcess(const PhoneSimProcess&) = delete;
  PhoneSimProcess& operator=(const PhoneSimProcess&) = delete;

  // Waits for "READY <port>"; false when the simulator did not get there in time.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15));
  uint16_t port() const { return port_; }
  // Waits for the simulator's exit (it ends after its one connection); its exit code or -1.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The record (JSON lines) and the console output so far.
  std::string record() const;
  std::string output() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
};

// The absolute path of the simulator script in the source tree.
std::string phone_sim_script();

}  // namespace testing_support
