#pragma once
// The pairing dialogs' world for their tests: a fresh pairing session (manual pairing), soft device
// (unpaired), logger and shell of its own, the manual-pair event held open so a test sees whether a dialog set it,
// the control link a socket pair, and the settings read as start-up does.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "common/program.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/registry.h"
#include "shell/app_state.h"
#include "shell/config.h"
#include "softdev/soft_device.h"
#include "tests/support/logger_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"

namespace dialogs_testing {

using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

using testing_support::ScopedMachine;
using testing_support::write_machine_settings;
using testing_support::write_user_settings;

inline constexpr platform::Hwnd kDialogWindow = 0x4242;

inline std::string stored_user_string(const char* name) {
  char buf[64] = {};
  platform::Dword size = sizeof buf;
  long res = platform::reg_get_value(platform::Hive::CurrentUser, kConfigKey, name, platform::kRrfRtRegSz, nullptr, buf,
                                     &size);
  return res == 0 ? std::string(buf) : "<missing>";
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZeltoSetDefaultConfig(*settings_);
    pairing_session_->pair_mode.store(PAIR_MODE_MANUAL);
    device_->Soft_device_state.store(UNPAIRED);
    platform::clear_faults();
    // A handle of our own keeps the named event alive, so the test sees whether a dialog set it.
    manual_pair = shell_.ctx.run.program.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
    manual_pair->reset();
  }
  void TearDown() override { platform::clear_faults(); }

  // Gives ctl_socket a connected socket, so the kick succeeds.
  void attach_control_socket() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pairing_session_->ctl_socket.attach(fds[0]);
    peer_.reset(new int(fds[1]));
  }

  // Stores the settings and reads them as start-up does.
  void read_config(const std::string& machine_lines, const std::string& user_lines) {
    write_machine_settings(machine, machine_lines);
    write_user_settings(machine, user_lines);
    ZeltoSetDefaultConfig(*settings_);
    ZeltoReadConfig(*settings_, *pairing_session_);
  }

  LoggerScope logger_;  // the settings carry the log level
  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  ScopedMachine machine;
  platform::Event manual_pair;
  SettingsScope settings_;
  // A fresh one for each test: no dialog open, no address entered.
  TestShell shell_;

 private:
  struct PeerCloser {
    void operator()(int* fd) const {
      shutdown(*fd, SHUT_RDWR);
      delete fd;
    }
  };
  std::unique_ptr<int, PeerCloser> peer_;
};

}  // namespace dialogs_testing
