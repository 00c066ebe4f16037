/*
 * Runs the Python phone simulator as a child process and reads back what it writes. The
 * constructor builds one command line from fixed options plus the caller's, with every file kept
 * in the object's own temporary folder. wait_ready polls the console output until the READY line
 * gives the listening port. record() and output() read the two files as they stand at the call,
 * and the destructor stops a simulator that is still running.
 */
#include "tests/support/phone_sim_process.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

namespace testing_support {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kReadyWord = "READY ";
// Ends the simulator even when a test forgets to connect or close.
constexpr const char* kLifetimeSeconds = "30";
constexpr auto kPollStep = std::chrono::milliseconds(10);

}  // namespace

std::string phone_sim_script() { return std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/phone_sim.py"; }

PhoneSimProcess::PhoneSimProcess(const std::vector<std::string>& extra, const std::string& listen) {
  // The caller's options are appended after these fixed ones, and both files are named inside
  // dir_.
  std::vector<std::string> argv = {kPython,
                                   phone_sim_script(),
                                   "--transport",
                                   "tcp",
                                   "--listen",
                                   listen,
                                   "--port",
                                   "0",
                                   "--connections",
                                   "1",
                                   "--lifetime",
                                   kLifetimeSeconds,
                                   "--keepalive-interval",
                                   "0",
                                   "--record",
                                   dir_ / "record.jsonl"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, dir_ / "output.txt");
}

PhoneSimProcess::~PhoneSimProcess() {
  // The destructor sends SIGTERM and then waits at most five seconds. A simulator still running
  // after that is left to its --lifetime limit.
  if (child_ && child_->running()) {
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(5));
  }
}

bool PhoneSimProcess::wait_ready(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = output();
    const std::size_t at = out.find(kReadyWord);
    // Only a READY word followed by a newline counts, so a half-written line is never parsed;
    // "READY 40517\n" gives 40517. An unparsable number becomes 0 and returns false at once.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::strtoul(out.c_str() + at + std::string(kReadyWord).size(), nullptr, 10));
      return port_ != 0;
    }
    // This is checked after reading the output, so a READY line printed just before the simulator
    // exited still counts.
    if (!child_->running()) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

int PhoneSimProcess::wait_exit(std::chrono::milliseconds limit) { return child_->wait(limit); }

std::string PhoneSimProcess::record() const {
  // A missing file reads as empty, for example before the simulator has written anything.
  return file_exists(dir_ / "record.jsonl") ? read_file(dir_ / "record.jsonl") : std::string();
}

std::string PhoneSimProcess::output() const {
  return file_exists(dir_ / "output.txt") ? read_file(dir_ / "output.txt") : std::string();
}

}  // namespace testing_support
