// The IP pairing dialog: the address it hands over and logs, and the fields it shows and refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "shell/dialogs/pair_code_dialog.h"
#include "tests/support/log_capture.h"
#include "tests/unit/shell/dialogs_fixture.h"

using namespace testing_support;
using namespace dialogs_testing;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// ---- IP pairing ----

TEST_F(DialogsTest, IpPairingWithBlankFieldsHandsOverZero) {
  // Here the dialog is built on shell_.ctx, and the test reads the handle from shell_.dialogs and
  // the address, mode and link from pairing_session_.
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_WRN);
  IpPairDialog dlg(shell_.ctx);
  dlg.open(kDialogWindow);
  EXPECT_EQ(shell_.dialogs.hPairDlg.load(), kDialogWindow);
  for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) {
    EXPECT_EQ(dlg.field(i), "0");  // first opening of the run: 0.0.0.0
    EXPECT_TRUE(dlg.field_changed(i, ""));
  }
  EXPECT_EQ(dlg.press(kButtonOk), 1);
  EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
  EXPECT_EQ(pairing_session_->ip_pairing_address.load(), 0u);
  // The log line carries the address as a signed integer and as dotted octets, then an empty line.
  EXPECT_NE(cap.text().find("Norvex: Entered ipAddress 0 (0.0.0.0)\n\n"), std::string::npos) << cap.text();
  EXPECT_TRUE(manual_pair->is_set());
  // Neither the pair mode nor the control link is touched.
  EXPECT_EQ(pairing_session_->pair_mode.load(), PAIR_MODE_MANUAL);
  EXPECT_FALSE(pairing_session_->ctl_socket.kicked());
}

TEST_F(DialogsTest, IpPairingHandsOverTheAddressInNetworkOrderAndLogsItSigned) {
  struct Row {
    std::array<const char*, 4> fields;
    IpOctets octets;
    const char* logged;
  };
  const Row rows[] = {
      {{"192", "168", "1", "10"}, {192, 168, 1, 10}, "Entered ipAddress 167880896 (192.168.1.10)"},
      {{"10", "0", "0", "1"}, {10, 0, 0, 1}, "Entered ipAddress 16777226 (10.0.0.1)"},
      {{"255", "255", "255", "255"}, {255, 255, 255, 255}, "Entered ipAddress -1 (255.255.255.255)"},
      // A blank field reads as 0 and a number above 255 shows as 255.
      {{"1", "", "300", "7"}, {1, 0, 255, 7}, "Entered ipAddress 134152193 (1.0.255.7)"},
  };
  for (const Row& row : rows) {
    LogCapture cap(ZELTO_DBG_WRN);
    IpPairDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(dlg.field_changed(i, row.fields[i]));
    EXPECT_EQ(dlg.press(kButtonOk), 1);
    uint32_t address = pairing_session_->ip_pairing_address.load();
    uint8_t bytes[4];
    // Comparing the copied bytes rather than the integer keeps the check independent of host byte
    // order.
    std::memcpy(bytes, &address, sizeof bytes);
    EXPECT_EQ(IpOctets({bytes[0], bytes[1], bytes[2], bytes[3]}), row.octets) << row.logged;
    EXPECT_EQ(unpack_ip_octets(shell_.dialogs.last_ip_octets.load()), row.octets) << row.logged;
    EXPECT_EQ(cap.count(row.logged), 1) << cap.text();
  }
}

// last_ip_octets in shell_.dialogs carries the first dialog's address into the second dialog's
// fields, with the blank field shown as 0.
TEST_F(DialogsTest, IpDialogShowsTheLastAddressAgainAndRefusesWhatTheControlRefuses) {
  IpPairDialog first(shell_.ctx);
  first.open(kDialogWindow);
  first.field_changed(0, "172");
  first.field_changed(1, "16");
  first.field_changed(2, "");
  first.field_changed(3, "9");
  first.press(kButtonOk);

  IpPairDialog second(shell_.ctx);
  second.open(kDialogWindow);
  EXPECT_EQ(second.field(0), "172");
  EXPECT_EQ(second.field(1), "16");
  EXPECT_EQ(second.field(2), "0");
  EXPECT_EQ(second.field(3), "9");

  struct Row {
    std::size_t index;
    const char* text;
    bool taken;
    const char* held;
  };
  // Refused: a letter, four digits, a minus sign and field index 4 of four. 999 is taken and
  // clamped to 255; 007 is kept as typed and counts as 7 in the final octets.
  const Row rows[] = {
      {0, "1a", false, "172"}, {0, "1000", false, "172"}, {0, "-1", false, "172"},
      {1, "999", true, "255"}, {1, "007", true, "007"},   {4, "1", false, nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(second.field_changed(row.index, row.text), row.taken) << row.text;
    if (row.held != nullptr) {
      EXPECT_EQ(second.field(row.index), row.held) << row.text;
    }
  }
  EXPECT_EQ(second.octets(), (IpOctets{172, 7, 0, 9}));
}

}  // namespace
