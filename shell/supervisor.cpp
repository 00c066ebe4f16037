#include "shell/supervisor.h"

#include <memory>
#include <vector>

#include "common/log.h"
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/passcode_alphabets.h"
#include "link/pairing/session_hooks.h"
#include "link/pairing/session_inputs.h"
#include "media/reroute/reroute_threads.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/thread.h"
#include "platform/ui/message_queue.h"
#include "shell/app_state.h"
#include "shell/citrix_watcher.h"
#include "shell/debug_console.h"
#include "shell/message_boxes.h"
#include "shell/shell_namespace.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/bus_binding.h"
#include "softdev/usbip/bus_presence.h"

using platform::Event;
using platform::ResetMode;
using platform::WorkerHandle;

namespace zelto::shell {

namespace {

// One of the whole run's events in re-route mode: its member, its fault point (tests make its
// creation fail through it), its reset mode and the line a failure writes (nullptr: a missing one
// shows later, as a thread that never reports itself ready).
struct RerouteEventStep {
  Event DeviceEvents::*member;
  const char* fault_point;
  ResetMode mode;
  const char* failure_line;
  bool with_error;
};

// In their order of creation.
const RerouteEventStep kRerouteEventSteps[] = {
    {&DeviceEvents::pb_ready, "reroute_event:pb_ready", ResetMode::Auto, nullptr, false},
    {&DeviceEvents::cp_ready, "reroute_event:cp_ready", ResetMode::Auto, nullptr, false},
    {&DeviceEvents::cp_start_stop, "reroute_event:cp_start_stop", ResetMode::Manual,
     "Failed to create cp start stop event\n", false},
    {&DeviceEvents::pb_start_stop, "reroute_event:pb_start_stop", ResetMode::Manual,
     "Failed to create pb start stop event\n", false},
    {&DeviceEvents::pb_complete, "reroute_event:pb_complete", ResetMode::Auto, "Cannot create new events\n", false},
    {&DeviceEvents::cp_complete, "reroute_event:cp_complete", ResetMode::Auto, "Cannot create cp_complete events\n",
     false},
    {&DeviceEvents::pb_pick_device, "reroute_event:pb_pick_device", ResetMode::Auto,
     "Unable to create CORVALA_ZELTO_PB_PICK_DEVICE event: %d.\n", true},
    {&DeviceEvents::cp_pick_device, "reroute_event:cp_pick_device", ResetMode::Auto,
     "Unable to create CORVALA_ZELTO_CP_PICK_DEVICE event: %d.\n", true},
};

// Makes the events the re-route threads, their endpoint watchers and every session's link thread
// share for the whole run, unnamed; false (after its error line) when one cannot be had.
bool create_reroute_events(DeviceEvents& ev) {
  for (const RerouteEventStep& step : kRerouteEventSteps) {
    Event& e = ev.*step.member;
    if (platform::take_fault(step.fault_point)) {
      platform::set_last_error(platform::kErrorNotEnoughMemory);
    } else {
      e = platform::create_event(step.mode, false);
    }
    if (e || step.failure_line == nullptr) continue;
    if (step.with_error) {
      log_err("launch_zelto_threads", __LINE__, step.failure_line, static_cast<int>(platform::get_last_error()));
    } else {
      log_err("launch_zelto_threads", __LINE__, "%s", step.failure_line);
    }
    return false;
  }
  return true;
}

// Starts a whole-run thread into its slot; false when it cannot be started.
bool start_into_slot(Program& program, std::size_t slot, const char* name, std::function<void()> routine) {
  WorkerHandle w = platform::start_worker(name, std::move(routine));
  if (!w) return false;
  program.thread_handles.put(slot, w);
  return true;
}

// Ends the thread of a slot that was asked to stop: waits for it, then closes its handle.
void finish_slot(Program& program, std::size_t slot, platform::Dword bound_ms) {
  if (WorkerHandle w = program.thread_handles.take(slot)) platform::stop_and_close(w, bound_ms);
}

// Waits for a re-route thread's ready event; false on time-out.
bool wait_ready(const Event& ready) {
  if (!ready) return false;
  return platform::wait_one(*ready, kRerouteReadyTimeoutMs) == platform::kWaitObject0;
}

// Stops one re-route thread: asks it to stop and opens its gate, waits for it without limit, then
// closes the gate again.
void stop_reroute_thread(Program& program, const Event& gate, std::size_t slot, const char* waiting_line,
                         const char* done_line) {
  WorkerHandle w = program.thread_handles.get(slot);
  if (w) w->request_stop();
  if (gate) gate->set();
  log_msg(ZELTO_DBG_WRN, "%s", waiting_line);
  if (w) w->wait_done(platform::kInfinite);
  if (gate) gate->reset();
  if (w) {
    program.thread_handles.clear_if(slot, w);
    w->close(kThreadJoinBoundMs);
  }
  log_msg(ZELTO_DBG_WRN, "%s", done_line);
}

// `whole_run`: in re-route mode the events each session's link thread shares with the re-route
// threads; nullptr in playback mode, where each session makes its own.
void run_session_loop(const ShellContext& ctx, const SupervisorHooks& hooks, const DeviceEvents* whole_run,
                      bool& failed) {
  Program& program = ctx.run.program;
  while (program.app_running.load() != 0) {
    int seq = ctx.shell.session_seq.fetch_add(1) + 1;
    program.clear_signal_exit();
    log_msg(ZELTO_DBG_WRN, "SESSION SEQUENCE %d\n", seq);
    WorkerHandle session =
        platform::start_worker("discovery_server", [&ctx, run = hooks.session, whole_run] { run(ctx, whole_run); });
    if (!session) {
      log_err("launch_zelto_threads", __LINE__, "Error in Creating discovery_server thread\n");
      failed = true;
      return;
    }
    program.thread_handles.put(kSlotDiscovery, session);
    log_msg(ZELTO_DBG_WRN, "Waiting for discovery thread to exit\n");
    session->wait_done(platform::kInfinite);
    program.thread_handles.clear_if(kSlotDiscovery, session);
    session->close(kThreadJoinBoundMs);
    log_msg(ZELTO_DBG_WRN, "Terminating discovery thread\n");
    // A session that returned while the program runs ended early: the next one waits a moment,
    // so that a failure that repeats at once cannot spin. An Exit ends the pause at once.
    if (program.app_running.load() != 0) program.pause(kSessionRestartPauseMs);
  }
}

}  // namespace

SupervisorHooks real_supervisor_hooks() {
  // The session thread and the re-route threads take what they touch of the run as their modules
  // hand it in; until they do, they reach the same run-long objects themselves.
  return SupervisorHooks{
      zelto_driver_installation_verification,
      [](const ShellContext& ctx, const DeviceEvents* whole_run) {
        discovery_server(
            SessionInputs{{ctx.run, ctx.pairing, ctx.device, ctx.streams, ctx.events}, real_session_hooks()},
            whole_run);
      },
      [](const ShellContext& ctx, const DeviceEvents& events) {
        audio_render_shared_mode_thread(RerouteContext{ctx.device, ctx.streams, events, ctx.events});
      },
      [](const ShellContext& ctx, const DeviceEvents& events) {
        audio_capture_shared_mode_thread(RerouteContext{ctx.device, ctx.streams, events, ctx.events});
      },
  };
}

void launch_zelto_threads(const ShellContext& ctx, const SupervisorHooks& hooks) {
  Program& program = ctx.run.program;
  const Settings& config = ctx.run.settings;
  Event shutdown = program.event_names().create(kShutdownEventName, ResetMode::Manual, false);
  if (!shutdown) {
    log_err("launch_zelto_threads", __LINE__, "Unable to create shutdown event: %d.\n",
            static_cast<int>(platform::get_last_error()));
    return;
  }

  const bool reroute = config.PLAYBACK_MODE_EN == 0;
  // Shared with the threads that wait on them, which keep them for as long as they run.
  const auto events = std::make_shared<DeviceEvents>();
  DeviceEvents& ev = *events;
  bool locks_created = false;

  // Every way out of the set-up and the loop goes through the teardown below.
  [&] {
    int present = hooks.driver_present();
    for (int attempt = 1; present == 0 && attempt <= kDriverRetries; ++attempt) {
      log_err("launch_zelto_threads", __LINE__,
              "Corvala driver entry is not found. Please check the device manager and make sure that "
              "CorvalaZeltoEnumerator entry is existed under systemdevices (try %d)\n",
              attempt);
      // A stop during the look ends the set-up without the driver's box: nobody waits for it.
      if (program.pause(kDriverRetryPauseMs)) return;
      present = hooks.driver_present();
    }
    if (present == 0) {
      show_error_box(config, kDriverMissingBoxText, platform::ui::Icon::Warning);
      log_err("launch_zelto_threads", __LINE__, "%s\n", kDriverMissingBoxText);
      program.fatal_exit_code.store(1);
      program.stop();
      return;
    }

    ctx.device.create_shared_locks_and_lists();
    locks_created = true;
    // The SSH client gets PLINK_PROTOCOL in its own start-up environment; nothing is set
    // process-wide here.

    if (reroute) {
      log_msg(ZELTO_DBG_INFO, "Audio re-route mode, launching threads\n");
      if (!create_reroute_events(ev)) return;
      if (!start_into_slot(program, kSlotRender, "audio_render_thread",
                           [&ctx, run = hooks.render_thread, events] { run(ctx, *events); })) {
        log_err("launch_zelto_threads", __LINE__, "Error in Creating the audio_render_thread\n");
        return;
      }
      log_msg(ZELTO_DBG_WRN, "Waiting for audio_render_thread function to initialize.....\n");
      if (!wait_ready(ev.pb_ready)) {
        log_err("launch_zelto_threads", __LINE__, "problem launching in audio_render_thread\n");
        return;
      }
      if (!start_into_slot(program, kSlotCapture, "audio_capture_thread",
                           [&ctx, run = hooks.capture_thread, events] { run(ctx, *events); })) {
        log_err("launch_zelto_threads", __LINE__, "Error in Creating the audio_capture_thread\n");
        return;
      }
      log_msg(ZELTO_DBG_WRN, "Waiting for audio_capture_thread function to initialize.....\n");
      if (!wait_ready(ev.cp_ready)) {
        log_err("launch_zelto_threads", __LINE__, "problem launching in capture thread\n");
        return;
      }
    }

    show_tray_balloon(ctx.tray, config, kBalloonInitiated);

    if (ctx.shell.console_mode.load() != 0 &&
        !start_into_slot(program, kSlotDebugConsole, "soft_device_shell", [&ctx] { soft_device_shell(ctx); })) {
      log_err("launch_zelto_threads", __LINE__, "Error in Creating debug shell thread\n");
      return;
    }
    if (program.wfapi_present.load() != 0 && config.VDI_SESSION_CONTROL_EN != 0 &&
        !start_into_slot(program, kSlotVdiSession, "vdi_session_events_thread",
                         [&ctx] { vdi_session_events_thread(ctx); })) {
      log_err("launch_zelto_threads", __LINE__, "Error in Creating session events thread\n");
      return;
    }

    bool failed = false;
    run_session_loop(ctx, hooks, reroute ? &ev : nullptr, failed);
  }();

  if (reroute && locks_created) {
    stop_reroute_thread(program, ev.pb_start_stop, kSlotRender, "Waiting for render thread to exit\n",
                        "Terminated render thread\n");
    stop_reroute_thread(program, ev.cp_start_stop, kSlotCapture, "Waiting for capture thread to exit\n",
                        "Terminated capture thread\n");
    if (program.thread_handles.get(kSlotVdiSession)) {
      finish_slot(program, kSlotVdiSession, kThreadJoinBoundMs);
      log_msg(ZELTO_DBG_WRN, "Terminated session events thread\n");
    }
    ev = DeviceEvents{};
  }

  shutdown->set();
  shutdown.reset();
  log_msg(ZELTO_DBG_WRN, "Cleared thread handles and events\n");
}

void zelto_main(const ShellContext& ctx) {
  init_passcode_alphabets();
  launch_zelto_threads(ctx, real_supervisor_hooks());
  platform::post_message(ctx.shell.hMainWnd.load(), platform::kWmDestroy, 0, 0);
}

}  // namespace zelto::shell
