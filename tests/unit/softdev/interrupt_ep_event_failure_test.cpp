// The interrupt endpoint thread without its events: it ends the program with a failure code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/fault.h"
#include "shell/app_state.h"
#include "softdev/usbip/session_threads.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_scope.h"
#include "tests/unit/softdev/interrupt_ep_tick_fixture.h"

using namespace interrupt_ep_testing;
using testing_support::LogCapture;

namespace {

// ---- The thread without its events ----

struct EventFailureCase {
  // The name of the event whose creation is made to fail, injected as the fault "event_create:"
  // followed by the name.
  const char* event;
  // The warning the thread is expected to log exactly once for that failure.
  const char* line;
};

class EventFailureTable : public InterruptEpTickTest, public ::testing::WithParamInterface<EventFailureCase> {
 protected:
  // Faults are cleared before the base teardown so the injected failure cannot reach later tests.
  void TearDown() override {
    platform::clear_faults();
    InterruptEpTickTest::TearDown();
  }

  // A fresh program state, so the exit code and running flag checked below start clean in each
  // case.
  ProgramScope program_;
};

TEST_P(EventFailureTable, ThreadEndsTheProgramWithAFailureCode) {
  LogCapture cap(ZELTO_DBG_WRN);
  platform::inject_fault(std::string("event_create:") + GetParam().event);
  zelto_th_interrupt_ep();  // returns at once: no loop runs
  EXPECT_EQ(cap.count(GetParam().line), 1) << cap.text();
  EXPECT_EQ(cap.count("Interrupt endpoint thread launched"), 0);
  // The failure sets exit code 1, stops the program, marks the link down and kicks the control
  // socket.
  EXPECT_EQ(program().fatal_exit_code.load(), 1);
  EXPECT_EQ(program().app_running.load(), 0);
  EXPECT_EQ(pairing_session().link_down.load(), 1) << "the session ends with the program";
  EXPECT_TRUE(pairing_session().ctl_socket.kicked());
}

INSTANTIATE_TEST_SUITE_P(Events, EventFailureTable,
                         ::testing::Values(EventFailureCase{kEpIntrShutdownEventName, "Unable to create shutdown event: 8."},
                                           EventFailureCase{kIntCompleteEventName, "Cannot create interrupt complete events"}));

}  // namespace
