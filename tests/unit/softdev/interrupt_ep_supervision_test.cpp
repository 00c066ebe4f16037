// The heartbeat supervision, driven by ticks in which the UC client keeps an interrupt request
// pending and nothing is queued: the state moves at 40 and above 600 missed ticks, a UC client
// that never sent a heartbeat is probed every 300, and once the probe found it signed out the
// link is dropped every 100.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/unit/softdev/interrupt_ep_fixture.h"
#include "tests/unit/softdev/presmon_stand_in.h"

using testing_support::LogCapture;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// The fake probe: records the missed-tick count it ran at and reports what the test chose.
std::vector<uint32_t> probes_at;
int32_t probe_result = SFB_STATE_UNKNOWN;
void fake_probe(SoftDevice& sd, const Settings&) {
  probes_at.push_back(sd.hb_missed_ticks.load());
  sd.sfb_client_state.store(probe_result);
}

constexpr const char* kUntouched = "untouched";

struct SupervisionCase {
  const char* name;
  int32_t state;
  int hb_seen;
  int reconnecting;
  int probes_made;       // earlier in the run
  int32_t probe_result;  // what each probe reads
  uint32_t start_ticks;  // left by an earlier session
  int ticks;
  std::map<int, int32_t> state_after;  // tick number (1-based) -> state after it
  int sign_out_responses;
  const char* balloon;  // the tray balloon at the end
  std::vector<uint32_t> probes;
  std::vector<int> drops;  // tick numbers after which the link was found dropped
};

class SupervisionTable : public interrupt_ep_testing::InterruptEpFixture,
                         public ::testing::WithParamInterface<SupervisionCase> {
 protected:
  void SetUp() override {
    InterruptEpFixture::SetUp();
    probes_at.clear();
    probe_result = GetParam().probe_result;
    set_uc_client_probe(fake_probe);
    desktop_events_->tray.change_record([](NotifyIconData& nid) {
      std::strcpy(nid.szInfo, kUntouched);
      nid.hIcon = 0;
    });
  }
};

TEST_P(SupervisionTable, MissedHeartbeatTicks) {
  const SupervisionCase& c = GetParam();
  LogCapture cap(ZELTO_DBG_WRN);
  soft_device().Soft_device_state.store(c.state);
  state_.hb_seen.store(c.hb_seen);
  soft_device().reconnecting.store(c.reconnecting);
  soft_device().sfb_probe_count.store(c.probes_made);
  soft_device().hb_missed_ticks.store(c.start_ticks);

  InterruptEpState st;
  std::vector<int> drops;
  int sign_outs = 0;
  int with_data = 0;
  for (int t = 1; t <= c.ticks; ++t) {
    add_interrupt_request();
    interrupt_ep_tick(session_, st);
    for (const auto& r : take_handed_over()) with_data += r.report_ready;
    if (pairing_session().link_down.exchange(0) != 0) drops.push_back(t);
    for (const std::string& doc : phone_documents()) sign_outs += doc.find("LC Sign Out") != std::string::npos ? 1 : 0;
    if (auto it = c.state_after.find(t); it != c.state_after.end()) {
      EXPECT_EQ(soft_device().Soft_device_state.load(), it->second) << "after tick " << t;
    }
  }
  EXPECT_EQ(with_data, 0) << "nothing to send: every request is answered without data";
  EXPECT_EQ(sign_outs, c.sign_out_responses);
  EXPECT_EQ(probes_at, c.probes);
  EXPECT_EQ(drops, c.drops);
  EXPECT_EQ(cap.count("Un-pairing the device for HB recovery"), static_cast<int>(c.drops.size()));
  if (!c.drops.empty()) {
    EXPECT_TRUE(pairing_session().ctl_socket.kicked());
    EXPECT_TRUE(pairing_session().ctl_socket.attached()) << "the session thread closes its own socket";
  } else {
    EXPECT_FALSE(pairing_session().ctl_socket.kicked());
  }
  const NotifyIconData nid = desktop_events_->tray.record();
  EXPECT_STREQ(nid.szInfo, c.balloon);
  if (c.sign_out_responses > 0) {
    EXPECT_EQ(nid.hIcon, IDI_TRAY_PAIRED);
    EXPECT_STREQ(nid.szTip, kTipPaired);
  }
}

constexpr int32_t kUnknown = SFB_STATE_UNKNOWN;
constexpr int32_t kSignedOut = SFB_STATE_SIGNED_OUT;

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SupervisionTable,
    ::testing::Values(
        // Heartbeats were seen, then stopped: no probe, no un-pairing; the sign-out once.
        SupervisionCase{
            "heartbeats_stopped",
            PAIRED,
            1,
            0,
            0,
            kUnknown,
            0,
            700,
            {{39, PAIRED}, {40, SIGNOUT_IN_PROGRESS}, {600, SIGNOUT_IN_PROGRESS}, {601, SIGNOUT}, {700, SIGNOUT}},
            1,
            kBalloonNone,
            {},
            {}},
        // ZELTO_MODE is left only above 600, with the "Deactivated" balloon.
        SupervisionCase{"zelto_mode",
                        ZELTO_MODE,
                        1,
                        0,
                        0,
                        kUnknown,
                        0,
                        601,
                        {{40, ZELTO_MODE}, {600, ZELTO_MODE}, {601, SIGNOUT}},
                        1,
                        kBalloonDeactivated,
                        {},
                        {}},
        // Never a heartbeat: a probe every 300 ticks, five in the run.
        SupervisionCase{"no_heartbeat_ever",
                        PAIRED,
                        0,
                        0,
                        0,
                        kUnknown,
                        0,
                        1800,
                        {{40, SIGNOUT_IN_PROGRESS}, {601, SIGNOUT}},
                        1,
                        kBalloonNone,
                        {300, 600, 900, 1200, 1500},
                        {}},
        // Probes of earlier sessions count.
        SupervisionCase{
            "probes_left_from_earlier_sessions", SIGNOUT, 0, 0, 4, kUnknown, 0, 900, {}, 0, kUntouched, {300}, {}},
        // The probe finds the UC client signed out: the link is dropped at the next multiple of
        // 100, and every 100 ticks after that.
        SupervisionCase{
            "probe_finds_signed_out", SIGNOUT, 0, 0, 0, kSignedOut, 0, 600, {}, 0, kUntouched, {300}, {400, 500, 600}},
        // A later session with the count of an earlier one: SIGNOUT at its first idle tick.
        SupervisionCase{"count_left_by_earlier_session",
                        ENUMERATING,
                        0,
                        0,
                        5,
                        kUnknown,
                        650,
                        2,
                        {{1, SIGNOUT}, {2, SIGNOUT}},
                        1,
                        kBalloonNone,
                        {},
                        {}}),
    [](const ::testing::TestParamInfo<SupervisionCase>& info) { return std::string(info.param.name); });

class SupervisionTest : public interrupt_ep_testing::InterruptEpFixture {};

TEST_F(SupervisionTest, SigningOutAsksForSignInAndClosesTheSignInWindow) {
  soft_device().signin_window.store(1);
  state_.hb_seen.store(1);
  InterruptEpState st;
  for (int t = 0; t < 40; ++t) {
    add_interrupt_request();
    interrupt_ep_tick(session_, st);
    take_handed_over();  // the link thread's replies
  }
  EXPECT_EQ(soft_device().Soft_device_state.load(), SIGNOUT_IN_PROGRESS);
  EXPECT_EQ(soft_device().signin_pending.load(), 1);
  EXPECT_EQ(soft_device().signin_window.load(), 0);
}

TEST_F(SupervisionTest, SignedOutProbeResultIsTakenOnceAndProbingEnds) {
  probe_result = SFB_STATE_SIGNED_OUT;
  probes_at.clear();
  set_uc_client_probe(fake_probe);
  soft_device().Soft_device_state.store(SIGNOUT);
  soft_device().hb_missed_ticks.store(299);
  InterruptEpState st;
  add_interrupt_request();
  interrupt_ep_tick(session_, st);
  EXPECT_EQ(probes_at.size(), 1u);
  EXPECT_EQ(soft_device().sfb_client_state.load(), SFB_STATE_UNKNOWN) << "set back once acted on";
  EXPECT_EQ(soft_device().reconnecting.load(), 1);
  EXPECT_EQ(soft_device().sfb_probe_count.load(), kMaxUcClientProbes);
}

TEST_F(SupervisionTest, HeartbeatStopsTheRecoveryAndRestartsTheCount) {
  LogCapture cap(ZELTO_DBG_WRN);
  soft_device().Soft_device_state.store(SIGNOUT);
  soft_device().reconnecting.store(1);
  soft_device().sfb_probe_count.store(kMaxUcClientProbes);
  InterruptEpState st;
  for (int t = 0; t < 99; ++t) {
    add_interrupt_request();
    interrupt_ep_tick(session_, st);
    take_handed_over();  // the link thread's replies
  }
  // What a heartbeat of the UC client does.
  soft_device().hb_missed_ticks.store(0);
  state_.hb_seen.store(1);
  for (int t = 0; t < 200; ++t) {
    add_interrupt_request();
    interrupt_ep_tick(session_, st);
    take_handed_over();  // the link thread's replies
  }
  EXPECT_EQ(pairing_session().link_down.load(), 0);
  EXPECT_FALSE(pairing_session().ctl_socket.kicked());
  EXPECT_EQ(cap.count("no HB received from LC \r"), 1 + 4);
}

// The real probe with the Presmon stand-in, through the supervision of a UC client that never
// sent a heartbeat: at most five probes in the run, each reading what the previous one started.
constexpr int kProbeEveryTicks = static_cast<int>(kHbProbeEveryTicks);

struct RealProbeCase {
  const char* name;
  const char* answer;  // what every Presmon run prints
  int ticks;
  int presmon_starts;
  int32_t state_after;
  int reconnecting;
};

class RealProbeSupervision : public interrupt_ep_testing::InterruptEpFixture,
                             public ::testing::WithParamInterface<RealProbeCase> {};

TEST_P(RealProbeSupervision, AtMostFiveProbesInARun) {
  const RealProbeCase& c = GetParam();
  presmon_testing::PresmonStandIn presmon;
  presmon.answer(c.answer);
  // The probe looks for Presmon in the install folder of the settings the session runs with.
  settings_->install_path = presmon.install_dir();
  set_uc_client_probe(nullptr);
  soft_device().Soft_device_state.store(SIGNOUT);
  LogCapture cap(ZELTO_DBG_WRN);
  InterruptEpState st;
  for (int t = 1; t <= c.ticks; ++t) {
    add_interrupt_request();
    interrupt_ep_tick(session_, st);
    take_handed_over();  // the link thread's replies
    pairing_session().link_down.store(0);
    // Before the next probe reads the file, the run this probe started has answered.
    if (soft_device().hb_missed_ticks.load() % kProbeEveryTicks == 0) {
      presmon.wait_runs(static_cast<std::size_t>(cap.count(presmon_testing::kStartLine)));
    }
  }
  EXPECT_EQ(cap.count(presmon_testing::kStartLine), c.presmon_starts) << cap.text();
  EXPECT_EQ(presmon.runs().size(), static_cast<std::size_t>(c.presmon_starts));
  EXPECT_EQ(soft_device().sfb_probe_count.load(), kMaxUcClientProbes);
  EXPECT_EQ(soft_device().sfb_client_state.load(), c.state_after);
  EXPECT_EQ(soft_device().reconnecting.load(), c.reconnecting);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, RealProbeSupervision,
    ::testing::Values(
        // Signed in every time: five probes, each starting Presmon; none after the fifth.
        RealProbeCase{"signed_in", "1", kProbeEveryTicks*(kMaxUcClientProbes + 2), kMaxUcClientProbes,
                      SFB_STATE_SIGNED_IN, 0},
        // Signed out: the second probe reads it, starts nothing, and probing ends for the run.
        RealProbeCase{"signed_out", "3", kProbeEveryTicks*(kMaxUcClientProbes + 2), 1, SFB_STATE_UNKNOWN, 1}),
    [](const ::testing::TestParamInfo<RealProbeCase>& info) { return std::string(info.param.name); });

}  // namespace
