// The events a session makes for a plug-in of the soft device: their kinds, who owns them in each
// mode, and what a failure to make one does.
#include "link/pairing/session_events.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "platform/os/fault.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

using platform::Event;
using platform::ResetMode;
using testing_support::LogCapture;

// Describes one event of DeviceEvents, reached through a pointer to member so that one loop checks
// them all: a label for traces and the reset mode the event must have.
struct EventKind {
  Event DeviceEvents::*member;
  const char* what;
  ResetMode mode;
};

// The two start/stop gates are manual-reset and the four signals are auto-reset.
const EventKind kKinds[] = {
    {&DeviceEvents::pb_start_stop, "pb gate", ResetMode::Manual},
    {&DeviceEvents::cp_start_stop, "cp gate", ResetMode::Manual},
    {&DeviceEvents::pb_ready, "pb ready", ResetMode::Auto},
    {&DeviceEvents::pb_complete, "pb complete", ResetMode::Auto},
    {&DeviceEvents::cp_complete, "cp complete", ResetMode::Auto},
    {&DeviceEvents::int_complete, "int complete", ResetMode::Auto},
};

class SessionEventsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_faults(); }
  SoftDevice device_;
};

TEST_F(SessionEventsTest, PlaybackMakesEveryEventItsOwnUnnamedAndClear) {
  DeviceEvents ev;
  // The third argument true is the playback mode; null means no events are handed over to share.
  ASSERT_TRUE(create_session_events(device_, ev, true, nullptr));
  for (const EventKind& k : kKinds) {
    SCOPED_TRACE(k.what);
    const Event& e = ev.*k.member;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode(), k.mode);
    EXPECT_TRUE(e->name().empty()) << "nothing finds a session's event by name";
    EXPECT_FALSE(e->is_set());
    // Checks each pair of events, so no two members may hold the same event.
    for (const EventKind& other : kKinds) {
      if (other.member != k.member) {
        EXPECT_NE(e, ev.*other.member) << other.what;
      }
    }
  }
  // A second session gets events of its own: nothing the first one left set reaches it.
  DeviceEvents next;
  ASSERT_TRUE(create_session_events(device_, next, true, nullptr));
  // Every event of the second set must differ from the matching one in the first set.
  for (const EventKind& k : kKinds) EXPECT_NE(ev.*k.member, next.*k.member) << k.what;
}

TEST_F(SessionEventsTest, RerouteSharesTheWholeRunAudioEventsAndOwnsTheInterruptOne) {
  // What zelto_main hands each session in re-route mode.
  DeviceEvents whole_run;
  ASSERT_TRUE(create_session_events(device_, whole_run, true, nullptr));
  // Leaves only the four events a session may share; the interrupt and ready events are not handed
  // over.
  whole_run.int_complete.reset();
  whole_run.pb_ready.reset();
  const Event DeviceEvents::*shared[] = {&DeviceEvents::pb_start_stop, &DeviceEvents::cp_start_stop,
                                         &DeviceEvents::pb_complete, &DeviceEvents::cp_complete};
  // Runs with the whole run's events handed over and without them. Handed over, each shared member
  // must be the very same event; without them, each must be a new one.
  const DeviceEvents* const givens[] = {&whole_run, nullptr};
  for (const DeviceEvents* given : givens) {
    SCOPED_TRACE(given != nullptr ? "with the whole run's events" : "without");
    DeviceEvents ev;
    ASSERT_TRUE(create_session_events(device_, ev, false, given));
    for (const auto member : shared) {
      ASSERT_TRUE(ev.*member);
      EXPECT_EQ(ev.*member == whole_run.*member, given != nullptr);
    }
    ASSERT_TRUE(ev.int_complete);
    EXPECT_TRUE(ev.int_complete->name().empty());
    // In re-route mode the session makes no ready event at all.
    EXPECT_FALSE(ev.pb_ready) << "the re-route render thread is not the session's";
  }
  // In playback mode the session's events are its own even when some were handed over.
  DeviceEvents playback;
  ASSERT_TRUE(create_session_events(device_, playback, true, &whole_run));
  // With true, the handed-over events are ignored.
  for (const auto member : shared) EXPECT_NE(playback.*member, whole_run.*member);
}

TEST_F(SessionEventsTest, AnEventThatCannotBeHadEndsTheSessionOrTheProgram) {
  struct Case {
    const char* fault;
    const char* line;
    bool ends_program;
  };
  const Case cases[] = {
      {"session_event:pb_start_stop", "Failed to create pb start stop event", false},
      {"session_event:cp_start_stop", "Failed to create cp start stop event", false},
      {"session_event:pb_ready", "Unable to create shutdown event: 8.", false},
      {"session_event:pb_complete", "Failed to create pb complete event", true},
      {"session_event:cp_complete", "Cannot create cp_complete events", true},
      {"session_event:int_complete", "Cannot create interrupt complete events", true},
  };
  // Has the death test run the test binary again up to the statement, rather than forking the
  // current process with its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    if (c.ends_program) {
      // The exiting child logs errors to stderr, because EXPECT_EXIT matches c.line against the
      // child's stderr.
      EXPECT_EXIT(
          {
            logger().log_file = stderr;
            logger().LOG_LEVEL.store(ZELTO_DBG_ERR);
            platform::inject_fault(c.fault);
            DeviceEvents ev;
            create_session_events(device_, ev, true, nullptr);
          },
          ::testing::ExitedWithCode(1), c.line);
      continue;
    }
    LogCapture log(ZELTO_DBG_ERR);
    // Starts from a state other than UNPAIRED, so that the check below shows the failure put the
    // device back to UNPAIRED.
    device_.Soft_device_state.store(ENUMERATING);
    platform::inject_fault(c.fault);
    DeviceEvents ev;
    EXPECT_FALSE(create_session_events(device_, ev, true, nullptr));
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(device_.Soft_device_state.load(), UNPAIRED);
    // The events are made in kKinds order, and pb_complete comes after the three events whose
    // failure does not end the program.
    EXPECT_FALSE(ev.pb_complete) << "nothing after the failed one is made";
  }
}

}  // namespace
