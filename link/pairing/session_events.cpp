/*
 * Creates the six events of one soft-device plug-in by walking a table of steps. Each step names a
 * DeviceEvents member through a member pointer and says how that event is made and how a failure
 * is reported. make() either takes the member from the whole-run events or creates a new event,
 * and a named fault point lets tests force the failure. create_session_events fills `ev` in table
 * order and stops at the first event it cannot make, marking the device unpaired; for a completion
 * event it ends the process.
 */
#include "link/pairing/session_events.h"

#include <string>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/link_namespace.h"
#include "platform/os/fault.h"
#include "platform/os/process.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace {

// Function name that the log lines show.
constexpr const char* kFn = "discovery_server";
// A session cannot serve the device without its completions; the end is fatal, reported with a
// non-zero exit code.
constexpr int kEventFailureExitCode = 1;

enum class OnFailure { Unpair, UnpairWithError, EndProgram };

struct EventStep {
  // The DeviceEvents field that this step fills, both in the session's events and, when shared, in
  // the whole-run events.
  platform::Event DeviceEvents::*member;
  // The fault point of the session's own event (tests make its creation fail through it).
  const char* fault_point;
  // Re-route mode: whether the whole run's event is taken.
  bool whole_run_event;
  // Manual reset for the two start/stop gates; auto reset for the ready and completion events.
  platform::ResetMode mode;
  // True only for pb_ready, which is made in playback mode alone.
  bool playback_only;
  OnFailure on_failure;
  // For UnpairWithError this is a printf format that takes the last error; the other lines are
  // logged through "%s".
  const char* failure_line;
};

// In the order they are made.
const EventStep kSteps[] = {
    {&DeviceEvents::pb_start_stop, "session_event:pb_start_stop", true, platform::ResetMode::Manual, false,
     OnFailure::Unpair, "Failed to create pb start stop event\n"},
    {&DeviceEvents::cp_start_stop, "session_event:cp_start_stop", true, platform::ResetMode::Manual, false,
     OnFailure::Unpair, "Failed to create cp start stop event\n"},
    {&DeviceEvents::pb_ready, "session_event:pb_ready", false, platform::ResetMode::Auto, true,
     OnFailure::UnpairWithError, "Unable to create shutdown event: %lu.\n"},
    {&DeviceEvents::pb_complete, "session_event:pb_complete", true, platform::ResetMode::Auto, false,
     OnFailure::EndProgram, "Failed to create pb complete event\n"},
    {&DeviceEvents::cp_complete, "session_event:cp_complete", true, platform::ResetMode::Auto, false,
     OnFailure::EndProgram, "Cannot create cp_complete events\n"},
    {&DeviceEvents::int_complete, "session_event:int_complete", false, platform::ResetMode::Auto, false,
     OnFailure::EndProgram, "Cannot create interrupt complete events\n"},
};

// A forced fault sets the last error to not-enough-memory and returns null, so it is reported the
// same way as a failed create.
platform::Event make(const EventStep& step, const DeviceEvents* whole_run) {
  if (whole_run != nullptr && step.whole_run_event) return whole_run->*step.member;
  if (platform::take_fault(step.fault_point)) {
    platform::set_last_error(platform::kErrorNotEnoughMemory);
    return nullptr;
  }
  return platform::create_event(step.mode, false);
}

}  // namespace

bool create_session_events(SoftDevice& device, DeviceEvents& ev, bool playback, const DeviceEvents* whole_run) {
  // Playback ignores `whole_run`, so all six events are the session's own. In re-route mode with
  // `whole_run`, the two gates and the pb/cp completions come from it, pb_ready is skipped and
  // only int_complete is created.
  if (playback) whole_run = nullptr;
  for (const EventStep& step : kSteps) {
    if (step.playback_only && !playback) continue;
    platform::Event& e = ev.*step.member;
    e = make(step, whole_run);
    // On a failure, the events made earlier stay in `ev`, and the later members keep whatever they
    // held before.
    if (e) continue;
    switch (step.on_failure) {
      case OnFailure::Unpair:
        log_err(kFn, __LINE__, "%s", step.failure_line);
        break;
      case OnFailure::UnpairWithError:
        log_err(kFn, __LINE__, step.failure_line, static_cast<unsigned long>(platform::get_last_error()));
        break;
      case OnFailure::EndProgram:
        log_err(kFn, __LINE__, "%s", step.failure_line);
        platform::exit_process(kEventFailureExitCode);
    }
    device.Soft_device_state.store(UNPAIRED);
    return false;
  }
  return true;
}

}  // namespace zelto::link
