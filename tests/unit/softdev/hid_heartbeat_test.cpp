/*
 * Tests how the heartbeat report moves the pairing session, through the fixture's set_report.
 * Every heartbeat queues one hb_response HID request. Unless the session is suspended or an
 * unpaired countdown is running, it also resets heartbeat supervision, pairs a session not yet
 * paired (sending a Paired notify and setting the tray) and, outside ZELTO_MODE, may clear the
 * held GRUU so it is asked for again. The table sets the state before one heartbeat and checks
 * each effect, and two further tests cover the GRUU refresh cadence and pairing when the notify
 * cannot be sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/pairing/pairing_session.h"
#include "softdev/soft_device.h"
#include "tests/unit/softdev/hid_requests_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

// Found by argument-dependent lookup: in the record's namespace.
namespace zelto::common {
// Only type, code and value are compared, and EXPECT_EQ on vectors of requests needs this
// operator.
bool operator==(const HidRequest& a, const HidRequest& b) {
  return a.type == b.type && a.code == b.code && a.value == b.value;
}
}  // namespace zelto::common

namespace {

using namespace hid_requests_testing;

// ---------------------------------------------------------------------------------------------
// Heartbeats

struct HeartbeatCase {
  const char* name;
  int32_t state_before;
  int32_t unpaired_before;
  int suspended;
  int32_t state_after;
  int32_t unpaired_after;
  std::vector<std::string> bodies;
  bool tray_paired;
  bool supervision_reset;  // hb_missed_ticks 0 and hb_seen 1
  // When set, the held GRUU is cleared, its send state is reset and gruu_request_countdown becomes
  // 1.
  bool gruu_refreshed;
};
void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatTable : public HidRequestsTest, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(HeartbeatTable, IsAnsweredAndMovesTheSession) {
  const HeartbeatCase& c = GetParam();
  soft_device().Soft_device_state.store(c.state_before);
  pairing_session().unpaired_countdown.store(c.unpaired_before);
  program().suspend_state.store(c.suspended);
  // Any nonzero count works here, so that a reset to 0 is visible.
  soft_device().hb_missed_ticks.store(17);
  hold_gruu("sip:held");

  EXPECT_EQ(set_report(heartbeat_report()), 1);

  EXPECT_EQ(take_hid_requests(), (std::vector<HidRequest>{{hb_response, 0, kHidValueVendor}}));
  EXPECT_EQ(soft_device().Soft_device_state.load(), c.state_after);
  EXPECT_EQ(pairing_session().unpaired_countdown.load(), c.unpaired_after);
  EXPECT_EQ(sent_bodies(), c.bodies);
  // A case that does not pair must leave the tray untouched, with icon 0.
  EXPECT_EQ(tray_snapshot(desktop_events_->tray).icon, c.tray_paired ? IDI_TRAY_PAIRED : 0);
  if (c.tray_paired) {
    EXPECT_EQ(tray_snapshot(desktop_events_->tray).tip, kTipPaired);
    // Pairing by heartbeat shows no balloon, unlike the end of enumeration.
    EXPECT_EQ(tray_snapshot(desktop_events_->tray).balloon, "");
  }
  EXPECT_EQ(soft_device().hb_missed_ticks.load(), c.supervision_reset ? 0u : 17u);
  EXPECT_EQ(plug_.state.hb_seen.load(), c.supervision_reset ? 1 : 0);
  const GruuHandover g = gruu_snapshot();
  if (c.gruu_refreshed) {
    EXPECT_EQ(g.gruu_valid, 0);
    EXPECT_EQ(g.gruu[0], '\0');
    EXPECT_EQ(g.gruu_send_status, NOT_SENT);
    EXPECT_EQ(g.report_count, 0);
    EXPECT_EQ(g.gruu_send_offset, 0);
    EXPECT_EQ(g.gruu_request_countdown, 1);
  } else {
    EXPECT_EQ(g.gruu_valid, 1);
    EXPECT_STREQ(g.gruu, "sip:held");
    EXPECT_EQ(g.gruu_send_status, SENT);
  }
}

const std::vector<std::string> kPairedNotify = {"<Notify>Paired</Notify>\n"};
// The suspended and countdown cases change nothing but the countdown, which runs even while
// suspended (1 goes to 0). ZELTO_MODE keeps its state and GRUU but still resets supervision.
const HeartbeatCase kHeartbeatCases[] = {
    {"FirstAfterEnumeration", ENUMERATING, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"AfterEnumerationCompleted", ENUMERATING_COMPLETED, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"SigningOut", SIGNOUT_IN_PROGRESS, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"SignedOut", SIGNOUT, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"AlreadyPaired", PAIRED, 0, 0, PAIRED, 0, {}, false, true, true},
    {"ZeltoModeIsNeverLeft", ZELTO_MODE, 0, 0, ZELTO_MODE, 0, {}, false, true, false},
    {"Suspended", ENUMERATING, 0, 1, ENUMERATING, 0, {}, false, false, false},
    {"JustUnpairedCountsDown", ENUMERATING, 2, 0, ENUMERATING, 1, {}, false, false, false},
    {"UnpairedWinsOverSuspend", PAIRED, 1, 1, PAIRED, 0, {}, false, false, false},
};
INSTANTIATE_TEST_SUITE_P(Hid, HeartbeatTable, ::testing::ValuesIn(kHeartbeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidRequestsTest, GruuIsRefreshedAtTheFirstHeartbeatInPairedThenEveryFourth) {
  std::vector<int> refreshed_at;
  // The GRUU is held again before every beat, so a cleared gruu_valid shows that this beat
  // refreshed it: beats 1, 5 and 9 of ten.
  for (int beat = 1; beat <= 10; ++beat) {
    hold_gruu("sip:held");
    set_report(heartbeat_report());
    if (gruu_snapshot().gruu_valid == 0) refreshed_at.push_back(beat);
  }
  EXPECT_EQ(refreshed_at, (std::vector<int>{1, 5, 9}));
  EXPECT_EQ(log_.count("Sending gruu in paired mode send_gruu_to_lc=3"), 3);
  // Only the first one paired the session.
  EXPECT_EQ(sent_bodies(), kPairedNotify);
}

TEST_F(HidRequestsTest, HeartbeatWhoseNotifyCannotBeSentStillPairs) {
  // Closing the peer end makes sending the Paired notify fail.
  close(peer_);
  peer_ = -1;
  set_report(heartbeat_report());
  // The session pairs and still asks for the GRUU, even though the notify failed.
  EXPECT_EQ(soft_device().Soft_device_state.load(), PAIRED);
  EXPECT_EQ(log_.count("failed to send response to IPP"), 1);
  EXPECT_EQ(gruu_snapshot().gruu_request_countdown, 1);
}

}  // namespace
