#pragma once
// The world of the UC client probe for one test: a per-user folder of its own (LOCALAPPDATA, with
// the log folder still missing), an install folder whose name has a space, holding the Presmon
// stand-in of tools/presmon-stand-in, and beside it a decoy program named like the part of that
// folder's name before the space, which a command line split at the space would start instead.
// The stand-in notes each run in a file; waiting for a run's line is waiting for its answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/uc_client_probe.h"
#include "softdev/soft_device.h"
#include "tests/support/temp_dir.h"

namespace presmon_testing {

using namespace zelto::common;
using namespace zelto::softdev;

inline constexpr const char* kStandInSource = ZELTO_SOURCE_DIR "/tools/presmon-stand-in/Presmon";
// How long a started stand-in may take to answer; it takes a few milliseconds.
inline constexpr std::chrono::seconds kAnswerBound{10};
inline constexpr std::chrono::milliseconds kAnswerPoll{5};

inline constexpr const char* kAnswerVariable = "PRESMON_STAND_IN_ANSWER";
inline constexpr const char* kStderrVariable = "PRESMON_STAND_IN_STDERR";
inline constexpr const char* kRunsVariable = "PRESMON_STAND_IN_RUNS";

// The start line, written at every start attempt of Presmon.
inline constexpr const char* kStartLine = "Run_Command: Return value of Create Process = ";

class PresmonStandIn {
 public:
  PresmonStandIn() {
    namespace fs = std::filesystem;
    for (std::size_t i = 0; i < kSaved.size(); ++i) {
      if (const char* v = std::getenv(kSaved[i])) saved_[i] = v;
    }
    fs::create_directories(local_app_data());
    fs::create_directories(install_dir());
    install_program(install_dir() + "/" + kPresmonProgramName);
    install_program(decoy());
    setenv("LOCALAPPDATA", local_app_data().c_str(), 1);
    unsetenv("XDG_STATE_HOME");  // a test that wants it sets its own
    setenv(kRunsVariable, runs_file().c_str(), 1);
    unsetenv(kAnswerVariable);
    unsetenv(kStderrVariable);
    config_.install_path = install_dir();
    uc_client_probe_forget_path();
    soft_device().sfb_client_state.store(SFB_STATE_UNKNOWN);
  }
  ~PresmonStandIn() {
    for (std::size_t i = 0; i < kSaved.size(); ++i) {
      if (saved_[i]) setenv(kSaved[i], saved_[i]->c_str(), 1);
      else unsetenv(kSaved[i]);
    }
    uc_client_probe_forget_path();
    soft_device().sfb_client_state.store(SFB_STATE_UNKNOWN);
  }
  PresmonStandIn(const PresmonStandIn&) = delete;
  PresmonStandIn& operator=(const PresmonStandIn&) = delete;

  std::string local_app_data() const { return dir_ / "AppData/Local"; }
  std::string install_dir() const { return dir_ / "Corvala Zelto Vevivuzir"; }
  std::string decoy() const { return dir_ / "Corvala"; }
  std::string shared_file() const { return local_app_data() + "/corvala/Corvala Zelto Vevivuzir/" + kSharedFileName; }
  std::string runs_file() const { return dir_ / "presmon-runs.txt"; }
  // Settings whose install folder holds the stand-in, for a probe to be handed.
  const Settings& config() const { return config_; }

  // What the next runs print, on standard output or standard error.
  void answer(const std::string& text, bool on_stderr = false) {
    setenv(kAnswerVariable, text.c_str(), 1);
    if (on_stderr) setenv(kStderrVariable, "1", 1);
    else unsetenv(kStderrVariable);
  }

  // The stand-in's runs so far, one line each: path, argument count, where fds 0-2 lead.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(testing_support::read_file(runs_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits, with a bound, until `n` runs have answered.
  std::vector<std::string> wait_runs(std::size_t n) const {
    const auto give_up = std::chrono::steady_clock::now() + kAnswerBound;
    std::vector<std::string> seen = runs();
    while (seen.size() < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kAnswerPoll);
      seen = runs();
    }
    EXPECT_EQ(seen.size(), n) << "stand-in runs";
    return seen;
  }

 private:
  static void install_program(const std::string& to) {
    namespace fs = std::filesystem;
    fs::copy_file(kStandInSource, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
  }

  static constexpr std::array<const char*, 5> kSaved = {"LOCALAPPDATA", "XDG_STATE_HOME", kRunsVariable,
                                                        kAnswerVariable, kStderrVariable};
  testing_support::TempDir dir_;
  std::array<std::optional<std::string>, kSaved.size()> saved_;
  Settings config_;
};

}  // namespace presmon_testing
