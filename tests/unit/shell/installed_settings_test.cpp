// The settings files the package installs (the machine file in /etc/corvala and the example of the
// user's file) are read by the program's own configuration reader as they stand: every value
// found, none refused, the install folder the package lays out.
#include <gtest/gtest.h>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/logger_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// The machine file as the build makes it for the install prefix, and the user's example.
const std::string kInstalledMachineFile = std::string(ZELTO_TOOLS_DIR) + "/../packaging/machine.reg";
const std::string kUserExample = std::string(ZELTO_SOURCE_DIR) + "/packaging/user.reg";

TEST(InstalledSettings, TheProgramReadsEveryValueOfThePackagedFiles) {
  LoggerScope logger_scope;
  PairingSessionScope pairing_scope;
  ScopedMachine machine;
  SettingsScope settings;
  const std::string machine_text = read_file(kInstalledMachineFile);
  // The registry editor's own line ends.
  ASSERT_NE(machine_text.find("Version 5.00\r\n"), std::string::npos);
  write_file(machine_registry_path(machine), machine_text);
  write_file(user_registry_path(machine), read_file(kUserExample));

  LogCapture cap(ZELTO_DBG_VDBG);
  ZeltoSetDefaultConfig(*settings);
  ZeltoReadConfig(*settings, *pairing_scope);

  // A value missing, of the wrong type or under a key the reader does not find costs an error line.
  EXPECT_EQ(cap.count("Error using RegGetValue"), 0);
  EXPECT_EQ(settings->install_path, ZELTO_INSTALL_FOLDER);
  EXPECT_EQ(pairing_scope->pair_mode.load(), PAIR_MODE_AUTO);
  EXPECT_EQ(settings->LOG_FLUSH_LIMIT_IN_MB, 20u);
  EXPECT_EQ(logger().LOG_LEVEL.load(), 3u);
}

}  // namespace
