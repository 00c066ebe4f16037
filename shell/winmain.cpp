#include "shell/winmain.h"

#include <algorithm>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "common/program.h"
#include "common/soft_device_state.h"
#include "link/netwatch/network_sink.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_stop.h"
#include "link/transport/ssh_client.h"
#include "media/rtp/srtp_library.h"
#include "platform/os/event.h"
#include "platform/os/fs.h"
#include "platform/os/library.h"
#include "platform/os/sysinfo.h"
#include "platform/os/thread.h"
#include "platform/ui/desktop_session_events.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_control.h"
#include "shell/app_state.h"
#include "shell/banner.h"
#include "shell/config.h"
#include "shell/desktop_events.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/log_setup.h"
#include "shell/message_boxes.h"
#include "shell/shell_context.h"
#include "shell/shell_namespace.h"
#include "shell/startup_error.h"
#include "shell/supervisor.h"
#include "shell/window.h"
#include "softdev/soft_device.h"

using platform::Event;
using platform::ResetMode;

namespace zelto::shell {

namespace {

constexpr int kExitFailure = 1;
inline constexpr const char* kAlreadyRunningBoxText = "Application is already runnning...";

// After the message loop: end the session, release the supervisor, wait for it, then end every
// thread that is still in the table.
void teardown(const ShellContext& ctx, const platform::WorkerHandle& main_worker) {
  Program& program = ctx.run.program;
  ShellProgram& shell = ctx.shell;
  log_msg(ZELTO_DBG_INFO, "Out of main message loop: Trying to close the udp/tcp server\n");
  // However the loop ended, the program stops here, if nobody stopped it before.
  const StopResult stopped = program.stop();
  if (stopped.kick_error != 0) log_err("WinMain", __LINE__, "Error %d\n", stopped.kick_error);
  if (!stopped.released) log_err("WinMain", __LINE__, "Cannot create manual_pair_wait_ev event");

  log_msg(ZELTO_DBG_WRN, "Waiting for zelto_shutdown_event\n");
  // The supervisor signals the event on every path once it holds it; should it never have got
  // hold of it, its thread's end releases this wait instead.
  platform::Waitable* waits[] = {shell.zelto_shutdown_event.get(), main_worker->done_event().get()};
  platform::wait_any(waits, platform::kInfinite);

  for (std::size_t slot = 0; slot < kThreadSlots; ++slot) {
    if (platform::WorkerHandle w = program.thread_handles.take(slot)) {
      platform::stop_and_close(w, kThreadJoinBoundMs);
      log_msg(ZELTO_DBG_INFO, "From WIN32 Cleaning the thread %d data\n", static_cast<int>(slot));
    }
  }

  if (ctx.pairing.ssh_process_started.load() != 0 && terminate_ssh_client()) {
    log_msg(ZELTO_DBG_INFO, "Successfully terminated the SSH client process\n");
    ctx.pairing.ssh_process_started.store(0);
  }

  shell.hMutexOneInstance.release();
  shell.zelto_shutdown_event.reset();
  main_worker->close(kThreadJoinBoundMs);
  release_network_sink();
  if (program.wfapi_present.load() != 0) {
    platform::free_library(shell.wfapi_module);
    shell.wfapi_module = nullptr;
    program.wfapi_present.store(0);
  }
  platform::ui::stop_control_channel();
  platform::ui::stop_session_events(kThreadJoinBoundMs);

  // SRTP sessions are freed by the threads that used them, all stopped above.
  srtp_library_shutdown();

  log_msg_always("************ Norvex Exited *************\n");
  // Threads left detached by a bounded join may still write a line; the stream stays open until
  // the process ends right after this.
  log_flush();
}

}  // namespace

void signalHandler(Program& program, ShellProgram& shell, int signo) {
  log_msg(ZELTO_DBG_INFO, "Recevied signal %d\n", signo);
  // The reactions' failures are not logged here: the teardown that follows logs its own.
  program.stop_on_signal();
  if (Event shutdown = program.event_names().open(kShutdownEventName)) shutdown->set();
  platform::post_message(shell.hMainWnd.load(), platform::kWmDestroy, 0, 0);
}

int WinMain(Program& program, ShellProgram& shell) {
  shell.zelto_shutdown_event = program.event_names().create(kShutdownEventName, ResetMode::Manual, false);
  if (!shell.zelto_shutdown_event) {
    const platform::Dword err = platform::get_last_error();
    log_err("WinMain", __LINE__, "Unable to create shutdown event: %lu.\n", static_cast<unsigned long>(err));
    report_startup_error("cannot create the shutdown event %s: %s", kShutdownEventName,
                         platform::error_message(err).c_str());
    return kExitFailure;
  }

  shell.hMutexOneInstance = platform::InstanceLock::create(kInstanceMutexName);
  if (shell.hMutexOneInstance.already_existed()) {
    if (shell.console_mode.load() != 0) platform::fs::detach_console();
    show_box_ungated(kAlreadyRunningBoxText, platform::ui::Icon::Information, platform::ui::Buttons::Ok);
    log_msg(ZELTO_DBG_WRN, "Application is already running\n");
    return 0;
  }
  if (!shell.hMutexOneInstance.held()) {
    const platform::InstanceLock& lock = shell.hMutexOneInstance;
    log_err("WinMain", __LINE__, "Unable to create hMutexOneInstance : %lu.\n",
            static_cast<unsigned long>(lock.last_error()));
    report_startup_error("cannot take the instance lock %s in %s: %s", kInstanceMutexName, lock.failed_path().c_str(),
                         platform::error_message(lock.last_error()).c_str());
    return kExitFailure;
  }

  // The run-long objects, built once here and handed down; each lives for the rest of the process,
  // since threads a bounded join left behind may still use them. The settings are installed at
  // once for the modules that still read them through the program-wide accessor, and filled while
  // this is the only thread that reads them.
  static Settings config;
  ZeltoSetDefaultConfig(config);
  install_settings(&config);
  // The session, the device and the media streams are the process-long instances the modules
  // below the shell still reach on their own; the shell takes them from here.
  PairingSession& pairing = pairing_session();
  static Tray tray;
  static PairingDialogs dialogs;
  // The session's events become what the user sees.
  static DesktopEvents desktop_events(shell, tray, dialogs, pairing, config);
  install_shell_events(&desktop_events);
  static const ShellContext ctx{
      Run{program, config}, shell, pairing, soft_device(), media_streams(), desktop_events, tray, dialogs,
  };
  // A stop reaches the session through these.
  static SessionStopReactions session_stop(pairing);
  program.set_stop_reactions(&session_stop);
  if (std::optional<int> code = setup_log_stream(config, shell.console_mode.load() != 0)) return *code;

  // Once per process; a failure shows when a render thread starts.
  srtp_library_init();

  const platform::SystemInfo info = platform::get_system_info();
  if (void* module = loadWfapi()) {
    shell.wfapi_module = module;
    program.wfapi_present.store(1);
    pairing.vdi_disconnected.store(0);
  }
  write_banner(info, program, shell);
  ZeltoReadConfig(config, pairing);
  if (config.UI_HEADLESS != 0) platform::ui::ask_for_headless();
  // The sound server shows the emulated device's endpoints under its USB identity; they must
  // carry the names by which re-route mode refuses them and the pairing session waits for them.
  install_deskphone_endpoint_names(config.USB_VENDOR_ID);
  write_config_lines(config, pairing);
  if (config.PLAYBACK_MODE_EN == 0) log_msg(ZELTO_DBG_WRN, "*** Audio Re-route Mode is enabled ***\n");
  if (config.IP_PAIRING_EN != 0) log_msg(ZELTO_DBG_WRN, "*** IP Pairing Mode is enabled ***\n");
  log_flush();

  create_network_sink(WatchedLink{ctx.pairing, ctx.device});

  RegisterMainWindowClass();
  if (InitInstance(ctx) == 0) {
    log_err("WinMain", __LINE__, "Failed to init Norvex Instance.\n");
    return kExitFailure;
  }

  ctx.device.Soft_device_state.store(NOT_INITIALIZED);

  platform::WorkerHandle main_worker = platform::start_worker("zelto_main", [] { zelto_main(ctx); });
  if (!main_worker) {
    log_raw("Error in Creating zelto_main thread\n");
    return kExitFailure;
  }

  platform::Msg msg;
  while (platform::get_message(msg)) platform::dispatch_message(msg);
  const int quit_code = static_cast<int>(msg.wparam);

  teardown(ctx, main_worker);
  return std::max(quit_code, program.fatal_exit_code.load());
}

}  // namespace zelto::shell
