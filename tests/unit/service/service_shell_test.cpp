// The control handler acts on a stop only while the service runs; its report and the stop event
// follow in that order, and a failed report does not keep the worker from stopping.
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/service_rate_record.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/service_control.h"
#include "service/zelto_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace zelto::common;

namespace {

// A control other than stop, used to show that the handler leaves a running service alone.
constexpr platform::Dword kInterrogate = 4;

// One scenario: the state reported before the control, the control sent, whether the handler's
// status report is made to fail, and whether a stop is expected.
struct Case {
  const char* name;
  platform::Dword state;
  platform::Dword control;
  bool report_fails;
  bool stops;
};

TEST(ServiceCtrlHandler, StopsOnlyARunningService) {
  const Case cases[] = {
      {"stop while starting", platform::kServiceStartPending, platform::kServiceControlStop, false, false},
      {"stop while running", platform::kServiceRunning, platform::kServiceControlStop, false, true},
      {"other control while running", platform::kServiceRunning, kInterrogate, false, false},
      {"stop with a failing report", platform::kServiceRunning, platform::kServiceControlStop, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own machine root, log capture, service and stop event, so no state
    // carries between cases.
    ScopedMachine machine;
    LogCapture log(ZELTO_DBG_DBG);
    service::ZeltoService s;
    platform::Event stop = platform::create_event(platform::ResetMode::Manual, false);
    s.set_stop_event(stop);
    // Registered with a no-op callback; the test calls ServiceCtrlHandler directly.
    ASSERT_TRUE(platform::register_service_ctrl_handler(kZeltoServiceName, [](platform::Dword) {}));
    // Sets the case's starting state before any fault is injected, so this report succeeds and
    // only the handler's report can fail.
    s.report(c.state, 0, 0, 0);
    if (c.report_fails) platform::inject_fault("service_set_status");

    service::ServiceCtrlHandler(s, c.control);

    EXPECT_EQ(stop->is_set(), c.stops);
    // A stop moves the state to stop-pending even when its report fails; any other case keeps the
    // state set above.
    EXPECT_EQ(s.current_state(), c.stops ? platform::kServiceStopPending : c.state);
    if (c.stops) {
      EXPECT_EQ(s.status().check_point, 4u);
      EXPECT_EQ(s.status().controls_accepted, 0u);
    }
    EXPECT_EQ(log.count("Corvala Zelto Service: ServiceCtrlHandler: Entry"), 1);
    EXPECT_EQ(log.count("Corvala Zelto Service: ServiceCtrlHandler: SERVICE_CONTROL_STOP Request"),
              c.control == platform::kServiceControlStop ? 1 : 0);
    EXPECT_EQ(log.count("Corvala Zelto Service: ServiceCtrlHandler: SetServiceStatus returned error"),
              c.report_fails ? 1 : 0);
    EXPECT_EQ(log.count("Corvala Zelto Service: ServiceCtrlHandler: Exit"), 1);
    // The status file is read only when no report fault was injected.
    if (!c.report_fails) {
      auto file = read_status_file(machine.root() + "/run/corvala/services/CorvalaZeltoService.status");
      EXPECT_EQ(file["STATE"], std::to_string(s.current_state()));
    }
    // Clearing the fault each pass keeps it from reaching later cases.
    platform::clear_faults();
  }
}

}  // namespace
