// The events a session makes for a plug-in of the soft device: their kinds, who owns them in each
// mode, and what a failure to make one does.
#include "link/pairing/session_events.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "media/reroute/reroute_threads.h"
#include "platform/os/fault.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/soft_device_scope.h"

namespace {

using platform::Event;
using platform::ResetMode;
using testing_support::LogCapture;

struct EventKind {
  Event DeviceEvents::*member;
  const char* what;
  ResetMode mode;
};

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
  SoftDeviceScope soft_device_;
};

TEST_F(SessionEventsTest, PlaybackMakesEveryEventItsOwnUnnamedAndClear) {
  DeviceEvents ev;
  ASSERT_TRUE(create_session_events(ev, true));
  for (const EventKind& k : kKinds) {
    SCOPED_TRACE(k.what);
    const Event& e = ev.*k.member;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode(), k.mode);
    EXPECT_TRUE(e->name().empty()) << "nothing finds a session's event by name";
    EXPECT_FALSE(e->is_set());
    for (const EventKind& other : kKinds) {
      if (other.member != k.member) {
        EXPECT_NE(e, ev.*other.member) << other.what;
      }
    }
  }
  // A second session gets events of its own: nothing the first one left set reaches it.
  DeviceEvents next;
  ASSERT_TRUE(create_session_events(next, true));
  for (const EventKind& k : kKinds) EXPECT_NE(ev.*k.member, next.*k.member) << k.what;
}

TEST_F(SessionEventsTest, RerouteSharesTheWholeRunAudioEventsAndOwnsTheInterruptOne) {
  struct Shared {
    Event DeviceEvents::*member;
    const char* name;
    ResetMode mode;
  };
  const Shared shared[] = {{&DeviceEvents::pb_start_stop, kPbStartStopEventName, ResetMode::Manual},
                           {&DeviceEvents::cp_start_stop, kCpStartStopEventName, ResetMode::Manual},
                           {&DeviceEvents::pb_complete, kPbCompleteEventName, ResetMode::Auto},
                           {&DeviceEvents::cp_complete, kCpCompleteEventName, ResetMode::Auto}};
  // The whole-run audio threads hold these for the run.
  Event held[std::size(shared)];
  for (std::size_t i = 0; i < std::size(shared); ++i) {
    held[i] = platform::create_event(shared[i].name, shared[i].mode, false);
  }
  DeviceEvents ev;
  ASSERT_TRUE(create_session_events(ev, false));
  for (std::size_t i = 0; i < std::size(shared); ++i) EXPECT_EQ(ev.*shared[i].member, held[i]) << shared[i].name;
  ASSERT_TRUE(ev.int_complete);
  EXPECT_TRUE(ev.int_complete->name().empty());
  EXPECT_FALSE(ev.pb_ready) << "the re-route render thread is not the session's";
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    if (c.ends_program) {
      EXPECT_EXIT(
          {
            logger().log_file = stderr;
            logger().LOG_LEVEL.store(ZELTO_DBG_ERR);
            platform::inject_fault(c.fault);
            DeviceEvents ev;
            create_session_events(ev, true);
          },
          ::testing::ExitedWithCode(1), c.line);
      continue;
    }
    LogCapture log(ZELTO_DBG_ERR);
    soft_device().Soft_device_state.store(ENUMERATING);
    platform::inject_fault(c.fault);
    DeviceEvents ev;
    EXPECT_FALSE(create_session_events(ev, true));
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(soft_device().Soft_device_state.load(), UNPAIRED);
    EXPECT_FALSE(ev.pb_complete) << "nothing after the failed one is made";
  }
}

}  // namespace
