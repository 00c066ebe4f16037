// How a pairing session ends, by the state its link end finds: the tray, the message to the main
// window and the wait before the next session (none, the 20 s retry time, or until the user acts).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/program.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/event.h"
#include "platform/ui/message_queue.h"
#include "shell/menu_ids.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "shell/window.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using testing_support::Announcer;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// Port the loopback announcer advertises in automatic mode; only the announcement's port is used
// here, since the run hook replaces whatever the session would do after TLS.
constexpr uint16_t kAnnouncedPort = 24810;
constexpr uint8_t kProtocolTcp = 0;
constexpr uint64_t kRetryWaitMs = 20000;
// A session that has not returned this long after its set-up ended is waiting without limit (its
// timed waits return at once on the virtual clock).
constexpr auto kBlockedAfter = std::chrono::milliseconds(400);
constexpr int kNoMessage = -1;

enum class Wait { None, RetryTime, UntilUser };

// One way a session can end. The int fields are written into the shared objects by the run hook,
// so the session's link end reads them as if the link had produced them; the last four fields are
// what the test then expects.
struct EndCase {
  const char* name;
  int mode;
  int state;  // what the set-up and teardown leave behind
  int unpair_requested;
  int wfapi_present;
  int vdi_disconnected;
  int reconnecting;
  int pair_error;
  int force_stop_retry;
  const char* tip;
  const char* balloon;
  int posted_error;  // wparam of IDM_PAIR_ERROR_DLG, or kNoMessage
  Wait wait;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// Short names keep the table below in aligned columns.
constexpr int A = PAIR_MODE_AUTO;
constexpr int M = PAIR_MODE_MANUAL;

const EndCase kEnds[] = {
    // name                                   mode state              unp wf vdi rec err fsr tip / balloon
    {"enumerating_leaves_the_tray_as_it_was", M, ENUMERATING, 0, 0, 0, 0, 0, 0, kTipPairingInProgress, kBalloonNone,
     kNoMessage, Wait::None},
    {"lost_paired_link_says_unpaired", M, PAIRED, 0, 0, 0, 0, 0, 0, kTipNotPaired, kBalloonUnpaired, kNoMessage,
     Wait::None},
    {"lost_link_while_reconnecting", A, ZELTO_MODE, 0, 0, 0, 1, 0, 0, kTipNotPaired, kBalloonReconnecting, kNoMessage,
     Wait::None},
    {"unpair_waits_for_the_user", M, ENUMERATING_COMPLETED, 1, 0, 0, 0, 0, 0, kTipNotPaired, kBalloonUnpaired,
     kNoMessage, Wait::UntilUser},
    {"citrix_disconnect_waits_for_the_session", A, ZELTO_MODE, 0, 1, 1, 0, 0, 0, kTipNotPaired, kBalloonUnpaired,
     kNoMessage, Wait::UntilUser},
    {"disconnect_flag_without_citrix_does_not_wait", A, PAIRED, 0, 0, 1, 0, 0, 0, kTipNotPaired, kBalloonUnpaired,
     kNoMessage, Wait::None},
    {"manual_network_failure_retries_after_20s", M, UNPAIRED, 0, 0, 0, 0, PAIR_ERR_NONE, 0, kTipPairingInProgress,
     kBalloonNone, PAIR_ERR_NETWORK, Wait::RetryTime},
    {"manual_repeated_network_failure", M, UNPAIRED, 0, 0, 0, 0, PAIR_ERR_NETWORK, 0, kTipPairingInProgress,
     kBalloonNone, PAIR_ERR_NETWORK, Wait::RetryTime},
    {"manual_refused_code_waits_for_the_user", M, UNPAIRED, 0, 0, 0, 0, PAIR_ERR_INVALID_CODE, 0, kTipPairingInProgress,
     kBalloonNone, PAIR_ERR_INVALID_CODE, Wait::UntilUser},
    {"manual_forced_stop_does_not_retry", M, UNPAIRED, 0, 0, 0, 0, PAIR_ERR_INVALID_CODE, 1, kTipPairingInProgress,
     kBalloonNone, kNoMessage, Wait::None},
    {"automatic_pairing_has_no_retry_policy", A, UNPAIRED, 0, 0, 0, 0, PAIR_ERR_NETWORK, 0, kTipPairingInProgress,
     kBalloonNone, kNoMessage, Wait::None},
};

// What the main window received.
std::mutex posted_lock;
// Filled by record_proc on the thread that dispatches messages and read by the test after both
// threads are joined; posted_lock guards both sides.
std::vector<std::pair<uint32_t, uintptr_t>> posted;

// Window procedure of the test window: records every message with its wparam, in arrival order,
// and handles nothing.
intptr_t record_proc(platform::Hwnd, uint32_t message, uintptr_t wparam, intptr_t) {
  std::lock_guard<std::mutex> guard(posted_lock);
  posted.emplace_back(message, wparam);
  return 0;
}

class SessionEnd : public SessionTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Notifications must be on for the tray balloon checks; IP pairing must be on for the manual
    // cases, which take their phone from ip_pairing_address.
    settings_->NOTIFY_MSG_EN = 1;
    settings_->IP_PAIRING_EN = 1;
    // Created on the test thread, so the get_message loop on that same thread delivers what the
    // session posts to it.
    window_ = platform::create_window("SessionEndTest", "session end", record_proc);
    desktop_events_->shell.hMainWnd.store(window_);
    // Puts known texts in the tray first, so the tip and balloon checked later are ones this
    // session wrote and not ones left by an earlier test.
    update_tray(desktop_events_->tray, *settings_, IDI_TRAY_PAIRED, "before", "before");
    std::lock_guard<std::mutex> guard(posted_lock);
    // Clears messages from an earlier case, and any sent while the window was being created.
    posted.clear();
  }
  void TearDown() override {
    platform::destroy_window(window_);
    SessionTest::TearDown();
  }

  platform::Hwnd window_ = 0;
};

TEST_P(SessionEnd, TrayMessageAndWaitFollowTheState) {
  const EndCase& c = GetParam();
  testing_support::LogCapture log(4);
  pairing_session().pair_mode.store(c.mode);
  std::unique_ptr<Announcer> phone;
  if (c.mode == A) {
    phone = std::make_unique<Announcer>("127.0.0.1", kAnnouncedPort, kProtocolTcp);
    ASSERT_TRUE(phone->ok());
  } else {
    pairing_session().ip_pairing_address.store(0x0200007Fu);  // 127.0.0.2
  }

  std::mutex m;
  std::condition_variable cv;
  bool run_done = false;
  bool session_done = false;
  uint64_t clock_at_run_end = 0;
  // TLS succeeds, so the session goes on to run the link and calls on_run.
  fake.tls_result = 0;
  // Runs where the link would run: it stores the case's state so the link end finds it. It then
  // records program time under m, so the retry wait can be measured from this point.
  fake.on_run = [&] {
    soft_device().Soft_device_state.store(c.state);
    program().unpair_requested.store(c.unpair_requested);
    program().wfapi_present.store(c.wfapi_present);
    pairing_session().vdi_disconnected.store(c.vdi_disconnected);
    soft_device().reconnecting.store(c.reconnecting);
    pairing_session().pair_error_state.store(c.pair_error);
    pairing_session().force_stop_retry.store(c.force_stop_retry);
    std::lock_guard<std::mutex> guard(m);
    clock_at_run_end = clock.now_ms();
    run_done = true;
    cv.notify_all();
  };

  // Runs the whole session off the main thread. Its quit message ends the message loop below, and
  // only after session_done is set, so the user thread cannot mistake a finished session for a
  // blocked one.
  std::thread session([&] {
    run_discovery_server();
    {
      std::lock_guard<std::mutex> guard(m);
      session_done = true;
    }
    cv.notify_all();
    platform::post_quit_message(0);
  });
  // Plays the user who pairs again (or the desktop session that reconnects) once the session
  // blocks; a session that does not block never sees the event set.
  bool user_acted = false;
  std::thread user([&] {
    std::unique_lock<std::mutex> guard(m);
    cv.wait(guard, [&] { return run_done; });
    // Waits up to kBlockedAfter in real time. If the session has returned by then, it did not
    // block and the event is never set. If not, the session is taken as waiting without limit and
    // is released the way a user's new pairing would release it.
    if (cv.wait_for(guard, kBlockedAfter, [&] { return session_done; })) return;
    user_acted = true;
    program_->event_names().open(kManualPairEventName)->set();
  });
  platform::Msg msg;
  while (platform::get_message(msg)) platform::dispatch_message(msg);
  session.join();
  user.join();
  // Closes the announcer only after the session has finished with it.
  phone.reset();

  Wait wait = Wait::None;
  if (user_acted) {
    wait = Wait::UntilUser;
  } else if (clock.now_ms() - clock_at_run_end == kRetryWaitMs) {
    wait = Wait::RetryTime;
  }
  EXPECT_EQ(wait, c.wait) << "clock advanced " << clock.now_ms() - clock_at_run_end << " ms\n" << log.text();
  if (c.wait == Wait::RetryTime) {
    // Exactly one retry: the session waited once and then returned, not looped.
    EXPECT_EQ(log.count("Timer elapsed. Retrying to Pair"), 1);
  }
  {
    const NotifyIconData nid = desktop_events_->tray.record();
    EXPECT_STREQ(nid.szTip, c.tip);
    EXPECT_STREQ(nid.szInfo, c.balloon);
  }
  std::vector<std::pair<uint32_t, uintptr_t>> expected;
  // A case expects at most one message; any extra or missing message makes the equality below
  // fail.
  if (c.posted_error != kNoMessage) expected.emplace_back(IDM_PAIR_ERROR_DLG, c.posted_error);
  {
    std::lock_guard<std::mutex> guard(posted_lock);
    EXPECT_EQ(posted, expected);
  }
  // Whatever the way out, the next session starts from a clean slate.
  EXPECT_EQ(soft_device().Soft_device_state.load(), UNPAIRED);
  EXPECT_EQ(pairing_session().pair_error_state.load(), PAIR_ERR_NONE);
  EXPECT_EQ(pairing_session().force_stop_retry.load(), 0);
}

// Each test is named after its case, which keeps the names readable and unique.
INSTANTIATE_TEST_SUITE_P(Ends, SessionEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
