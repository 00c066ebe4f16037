#pragma once
// What a pairing session reads and moves, installed fresh for each test (the program, the pairing
// session, the soft device, the media streams, the settings, the shell's events and the tray the
// events reach), handed to its sessions with the fake transports, and a virtual clock so that waits cost nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/run.h"
#include "common/soft_device_state.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/pairing/passcode_word.h"
#include "link/pairing/session_flags.h"
#include "link/pairing/session_inputs.h"
#include "platform/os/clock.h"
#include "shell/app_state.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/media_streams_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/session_harness.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"

// Program time that stands still while real time runs, moved only by the test: a wait of the
// session takes a real millisecond and leaves program time as it was, however slowly the machine
// delivers what the test sends.
class StillClock final : public platform::Clock {
 public:
  explicit StillClock(uint64_t start_ms) : now_(start_ms) {}
  uint64_t now_ms() override { return now_.load(); }
  void sleep_ms(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  int64_t real_wait_ns(uint32_t ms) override {
    return ms == 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(1)).count();
  }
  void expire_wait(uint32_t) override {}
  void advance(uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<uint64_t> now_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock(&clock); }
  void TearDown() override { platform::set_clock(nullptr); }

  // Manual pairing with a stored code that carries `address`.
  void store_code_for(const char* address) {
    char code[zelto::link::kPasscodeBytes] = {};
    ASSERT_EQ(zelto::link::encode_passcode(address, code, zelto::link::PASSCODE_KIND_MINUTES), 1);
    pairing_session_->set_pair_code(code);
  }

  // What the test's sessions run with: the objects installed above and the fake transports.
  zelto::link::SessionInputs inputs() {
    return zelto::link::SessionInputs{
        {zelto::common::Run{*program_, *settings_}, *pairing_session_, *device_, *media_, desktop_events_->events},
        fake.hooks()};
  }
  // One whole session on the calling thread, as the supervisor runs it in playback mode.
  void run_discovery_server() { zelto::link::discovery_server(inputs(), nullptr); }

  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  MediaStreamsScope media_;
  platform::ManualClock clock;
  testing_support::FakeTransports fake;
  ProgramScope program_;
  SettingsScope settings_;
  DesktopEventsScope desktop_events_;
};
