// A new manual pairing, by code or by address, forgets the phone's pinned SSH host key, so that a
// phone whose key really changed can be paired again.
#include <gtest/gtest.h>

#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/pairing/passcode_word.h"
#include "link/transport/ssh_host_keys.h"
#include "shell/config.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "shell/dialogs/pair_code_dialog.h"
#include "tests/support/log_capture.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// Two hosts are pinned, so each pairing can be seen to forget only the key of the address it pairs
// with: by code to .10, then by address to .11.
TEST(SshPinForget, PairingAgainForgetsThePhonesPinOnly) {
  ScopedMachine machine;
  SettingsScope settings;
  PairingSessionScope session;
  TestShell shell;
  write_user_settings(machine, "");
  LogCapture log(3);
  ZeltoSetDefaultConfig(*settings);
  ASSERT_TRUE(ssh_pin_host_key("192.0.2.10", "SHA256:phone"));
  ASSERT_TRUE(ssh_pin_host_key("192.0.2.11", "SHA256:other"));

  // The buffer starts zeroed, and encode_passcode returns 1 when it has written a code for the
  // address.
  char code[kPasscodeBytes] = {};
  ASSERT_EQ(encode_passcode("192.0.2.10", code, PASSCODE_KIND_MINUTES), 1);
  // The mode is set to manual because the forgetting belongs to a new manual pairing.
  session->pair_mode.store(PAIR_MODE_MANUAL);
  PairCodeDialog dialog(shell.ctx);
  dialog.open(0);
  dialog.text_changed(code);
  // Pair must be enabled, or pressing OK would not pair and nothing would be forgotten.
  ASSERT_TRUE(dialog.pair_enabled());
  dialog.press(kButtonOk);
  EXPECT_EQ(ssh_pinned_host_key("192.0.2.10"), "");
  EXPECT_EQ(ssh_pinned_host_key("192.0.2.11"), "SHA256:other");

  IpPairDialog ip(shell.ctx);
  ip.open(0);
  // The four fields get 192, 0, 2 and 11 in turn, the address whose key was left pinned above.
  for (std::size_t i = 0; i < 4; ++i) ip.field_changed(i, i == 3 ? "11" : (i == 0 ? "192" : (i == 1 ? "0" : "2")));
  ip.press(kButtonOk);
  EXPECT_EQ(ssh_pinned_host_key("192.0.2.11"), "");
}

}  // namespace
