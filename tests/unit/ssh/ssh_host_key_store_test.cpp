// Where the phones' SSH host-key pins live: a private file of their own beside the per-user
// settings, so that keeping a pin never makes the per-user key appear (only the installer makes it,
// and the settings writes must keep failing, and logging, while it is missing).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/ssh_host_keys.h"
#include "platform/os/registry.h"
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

constexpr const char* kPhone = "192.0.2.10";
constexpr const char* kOtherPhone = "192.0.2.11";

std::string pin_file(const ScopedMachine& m) { return m.home() + "/.config/corvala/ssh_host_keys"; }

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SshHostKeyStore : public ::testing::Test {
 protected:
  void SetUp() override { ZeltoSetDefaultConfig(*settings_); }
  LoggerScope logger_;  // the settings carry the log level
  PairingSessionScope pairing_session_;
  ScopedMachine machine;
  SettingsScope settings_;
};

TEST_F(SshHostKeyStore, PinWithoutThePerUserKeyLeavesTheSettingsWritesFailing) {
  // No per-user settings at all: the installer has not run for this user.
  ASSERT_TRUE(ssh_pin_host_key(kPhone, "SHA256:first"));
  EXPECT_EQ(ssh_pinned_host_key(kPhone), "SHA256:first");
  EXPECT_FALSE(file_exists(user_registry_path(machine))) << "the pin made the per-user settings file";
  EXPECT_NE(platform::reg_open_key(platform::Hive::CurrentUser, kConfigKeyNoSlash), 0);

  LogCapture log(ZELTO_DBG_INFO);
  pairing_session().pair_mode.store(PAIR_MODE_MANUAL);
  setConfigPairMode(*pairing_session_);
  setConfigPairCode("ABCDEFGH");
  EXPECT_EQ(log.count("(setConfigPairMode:"), 1) << log.text();
  EXPECT_EQ(log.count("(setConfigPairCode:"), 1) << log.text();
  EXPECT_EQ(log.count("Error using RegOpenKeyEx function for hKey"), 2) << log.text();

  EXPECT_EQ(mode_of(pin_file(machine)), 0600u);
}

TEST_F(SshHostKeyStore, PinsLeaveExistingPerUserSettingsAsTheyWere) {
  write_user_settings(machine, "\"PairMode\"=\"Manual\"");
  const std::string before = read_file(user_registry_path(machine));
  ASSERT_TRUE(ssh_pin_host_key(kPhone, "SHA256:first"));
  ssh_forget_host_key(kPhone);
  EXPECT_EQ(read_file(user_registry_path(machine)), before);
}

TEST_F(SshHostKeyStore, PinsAreKeptInTheirFileReplacedAndForgottenOnePhoneAtATime) {
  ASSERT_TRUE(ssh_pin_host_key(kPhone, "SHA256:first"));
  ASSERT_TRUE(ssh_pin_host_key(kOtherPhone, "SHA256:other"));
  ASSERT_TRUE(ssh_pin_host_key(kPhone, "SHA256:second"));  // a later pin replaces the earlier
  // What a later run reads is what the file holds: nothing is kept only in memory.
  const std::string kept = read_file(pin_file(machine));
  EXPECT_EQ(kept.find("SHA256:first"), std::string::npos) << kept;
  EXPECT_NE(kept.find("SHA256:second"), std::string::npos) << kept;
  EXPECT_NE(kept.find("SHA256:other"), std::string::npos) << kept;
  EXPECT_EQ(ssh_pinned_host_key(kPhone), "SHA256:second");
  EXPECT_EQ(ssh_pinned_host_key(kOtherPhone), "SHA256:other");
  EXPECT_EQ(ssh_pinned_host_key("192.0.2.1"), "") << "an address that is a prefix of a pinned one";
  EXPECT_EQ(ssh_pinned_host_key("192.0.2.100"), "");

  ssh_forget_host_key(kPhone);
  EXPECT_EQ(ssh_pinned_host_key(kPhone), "");
  EXPECT_EQ(ssh_pinned_host_key(kOtherPhone), "SHA256:other");
  ssh_forget_host_key(kPhone);  // nothing kept: nothing to do
  EXPECT_EQ(ssh_pinned_host_key(kOtherPhone), "SHA256:other");
  EXPECT_EQ(mode_of(pin_file(machine)), 0600u);
}

TEST_F(SshHostKeyStore, ADamagedFileIsNoPinAndTextThatCannotBeKeptIsRefused) {
  write_file(pin_file(machine),
             std::string("garbage without a key\n\n") + kPhone + "\n" + kOtherPhone + " SHA256:other trailing words\n");
  EXPECT_EQ(ssh_pinned_host_key(kPhone), "");
  EXPECT_EQ(ssh_pinned_host_key(kOtherPhone), "SHA256:other");
  struct Case {
    const char* phone;
    const char* fingerprint;
  };
  const Case refused[] = {
      {"", "SHA256:x"}, {kPhone, ""}, {"192.0.2.10 x", "SHA256:x"}, {kPhone, "SHA256:a b"}, {kPhone, "SHA256:a\nb"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ssh_pin_host_key(c.phone, c.fingerprint)) << c.phone << " / " << c.fingerprint;
  }
  EXPECT_EQ(ssh_pinned_host_key(kOtherPhone), "SHA256:other");
}

TEST_F(SshHostKeyStore, APinKeptInThePerUserSettingsByAnEarlierVersionMovesToTheFile) {
  write_user_settings(machine, std::string("\"SSH_HOSTKEY_") + kPhone + "\"=\"SHA256:old\"");
  EXPECT_EQ(ssh_pinned_host_key(kPhone), "SHA256:old");
  EXPECT_NE(read_file(pin_file(machine)).find("SHA256:old"), std::string::npos);
  EXPECT_EQ(read_file(user_registry_path(machine)).find("SHA256:old"), std::string::npos)
      << "read once: the old place no longer holds it";
  EXPECT_EQ(ssh_pinned_host_key(kPhone), "SHA256:old");

  // Forgetting it also reaches a pin still in the old place.
  write_user_settings(machine, std::string("\"SSH_HOSTKEY_") + kOtherPhone + "\"=\"SHA256:older\"");
  ssh_forget_host_key(kOtherPhone);
  EXPECT_EQ(ssh_pinned_host_key(kOtherPhone), "");
}

}  // namespace
