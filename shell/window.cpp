/*
 * Handles the main window's messages for the run. InitInstance records the run, creates the window
 * and sets up the tray; every message then goes through WndProc to handle_main_window_message.
 * Tray menu choices come back as WM_COMMAND and are dispatched in on_command, where exit, unpair
 * and about flags in the shell state drop a second request while a box is open. Close,
 * end-of-session, power and lock messages stop the program, kick the control link or update run
 * flags. Messages posted from other threads carry audio warnings, pairing errors and dialog
 * closing.
 */
#include "shell/window.h"

#include "common/log.h"
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_flags.h"
#include "link/xml/xml_requests.h"
#include "platform/os/event.h"
#include "platform/os/win_types.h"
#include "platform/ui/modal_dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control.h"
#include "shell/dialogs/dialog_common.h"
#include "shell/dialogs/dialog_runner.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/menu_ids.h"
#include "shell/message_boxes.h"
#include "shell/shell_context.h"
#include "shell/shell_namespace.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "shell/web_ui.h"
#include "softdev/soft_device.h"

using platform::ResetMode;

namespace zelto::shell {

namespace {

// WM_COMMAND carries the command id in the low 16 bits of wParam; the high bits are dropped before
// matching.
constexpr uint32_t kCommandIdMask = 0xFFFF;

// The run the window serves, given by InitInstance. The platform calls WndProc through a plain
// function pointer that carries no user pointer, so the window procedure finds its run here, as a
// Windows window procedure would in its window's user data.
const ShellContext* window_context = nullptr;

// Shuts the control link down so that the session's read fails and the session ends. The socket
// itself stays with the session thread, which closes it.
void kick_control_link(PairingSession& pairing, int line) {
  // A failed kick is only logged, with the caller's line.
  if (int err = pairing.ctl_socket.kick(); err != 0) log_err("WndProc", line, "%s:%d Error %d\n", "WndProc", line, err);
}

// Ends the program; what the session's reactions could not do is logged as the window
// procedure's.
void stop_program(Program& program, int line) {
  // The two results are checked separately, so a failed kick and a failed release each get their
  // own line.
  const StopResult r = program.stop();
  if (r.kick_error != 0) log_err("WndProc", line, "%s:%d Error %d\n", "WndProc", line, r.kick_error);
  if (!r.released) log_err("WndProc", line, "Cannot create manual_pair_wait_ev event");
}

void release_instance_mutex(ShellProgram& shell) {
  // Releases the single-instance mutex only when it is held; otherwise it logs an error line and
  // does nothing else.
  if (shell.hMutexOneInstance.held()) {
    shell.hMutexOneInstance.release();
    log_msg(ZELTO_DBG_WRN, "Mutex handle is closed gracefully\n");
  } else {
    log_err("WndProc", __LINE__, "Mutex handle is not closed\n");
  }
}

bool ask_yes_no(const char* question) {
  // Any result other than kIdNo counts as yes.
  return show_box_ungated(question, platform::ui::Icon::Warning, platform::ui::Buttons::YesNo) != platform::ui::kIdNo;
}

intptr_t on_exit_command(const ShellContext& ctx) {
  // The flag stays set while the question box is open, so a second exit command meanwhile is
  // logged and answered with 1 instead of opening another box.
  if (ctx.shell.exit_question_open.load() != 0) {
    log_msg(ZELTO_DBG_WRN, "Ignoring the multiple exit reqs\n");
    return 1;
  }
  ctx.shell.exit_question_open.store(1);
  log_msg(ZELTO_DBG_WRN, "Triggered APP Exit \n");
  const bool yes = ask_yes_no("Do you want to really exit Corvala Zelto Application?");
  ctx.shell.exit_question_open.store(0);
  if (!yes) {
    log_msg(ZELTO_DBG_WRN, "Exit (N)\n");
    return 0;
  }
  log_msg(ZELTO_DBG_WRN, "Exit (Y)\n");
  ctx.run.program.exit_requested.store(1);
  stop_program(ctx.run.program, __LINE__);
  return 0;
}

intptr_t on_unpair_command(const ShellContext& ctx) {
  // Same guard as the exit question, but with its own flag, so the exit and unpair boxes do not
  // block each other.
  if (ctx.shell.unpair_question_open.load() != 0) {
    log_msg(ZELTO_DBG_WRN, "Ignoring the multiple Unpair reqs\n");
    return 1;
  }
  ctx.shell.unpair_question_open.store(1);
  log_msg(ZELTO_DBG_WRN, "Triggered Unpairing \n");
  const bool yes = ask_yes_no("Do you want to really Unpair Phone from Corvala Zelto Application?");
  ctx.shell.unpair_question_open.store(0);
  if (!yes) {
    log_msg(ZELTO_DBG_WRN, "Unpair (N)\n");
    return 0;
  }
  log_msg(ZELTO_DBG_WRN, "Unpair (Y)\n");
  // If the event cannot be opened the reset is skipped, but unpair_requested is still set and the
  // link still kicked.
  platform::Event ev = open_manual_pair_event(ctx.run.program, "WndProc", __LINE__);
  ctx.run.program.unpair_requested.store(1);
  // A pending set is dropped, so the session waits for the user's next pairing.
  if (ev) ev->reset();
  if (int err = ctx.pairing.ctl_socket.kick(); err != 0) log_err("WndProc", __LINE__, "Error %d\n", err);
  return 0;
}

intptr_t on_pair_command(const ShellContext& ctx) {
  // A pair dialog that is already open is brought to the front instead of a second one being
  // opened; 0 is returned whether focusing worked or not.
  if (const platform::Hwnd open = ctx.dialogs.hPairDlg.load(); open != 0) {
    // The open dialog keeps the user's attention.
    if (!platform::ui::focus_dialog(open))
      log_err("WndProc", __LINE__, "SetFocus is failed (%d)", static_cast<int>(platform::get_last_error()));
    return 0;
  }
  // IP_PAIRING_EN chooses run_ip_pairing_dialog over run_pair_code_dialog.
  if (ctx.run.settings.IP_PAIRING_EN != 0) {
    run_ip_pairing_dialog(ctx);
  } else {
    run_pair_code_dialog(ctx);
  }
  return 0;
}

intptr_t on_command(const ShellContext& ctx, platform::Hwnd hwnd, uintptr_t wparam, intptr_t lparam) {
  switch (static_cast<uint32_t>(wparam) & kCommandIdMask) {
    case IDM_TRAY_ABOUT:
      // about_open is set around the dialog, so a second About command while it is open returns 1
      // and opens nothing.
      if (ctx.shell.about_open.load() != 0) return 1;
      ctx.shell.about_open.store(1);
      run_about_dialog();
      ctx.shell.about_open.store(0);
      return 0;
    case IDM_TRAY_EXIT:
      return on_exit_command(ctx);
    case IDM_TRAY_WEB_UI:
      launch_phone_web_ui(ctx.pairing, ctx.run.settings);
      return 0;
    case IDM_TRAY_PAIR:
      return on_pair_command(ctx);
    case IDM_TRAY_UNPAIR:
      return on_unpair_command(ctx);
    default:
      // Ids that match no command go to default handling.
      return platform::def_window_proc(hwnd, platform::kWmCommand, wparam, lparam);
  }
}

// The power event names, by wParam.
const char* power_event_line(uintptr_t event) {
  // Values 4 and anything above 11 have no name here. on_power handles suspend and automatic
  // resume before calling this, and logs unnamed values as a sleep entry with their hex number.
  switch (event) {
    case 0:
      return "PBT_APMQUERYSUSPEND";
    case 1:
      return "PBT_APMQUERYSTANDBY";
    case 2:
      return "PBT_APMQUERYSUSPENDFAILED";
    case 3:
      return "PBT_APMQUERYSTANDBYFAILED";
    case 5:
      return "PBT_APMSTANDBY";
    case 6:
      return "PBT_APMRESUMECRITICAL";
    case 7:
      return "PBT_APMRESUMESUSPEND";
    case 8:
      return "PBT_APMRESUMESTANDBY";
    case 9:
      return "PBT_APMBATTERYLOW";
    case 10:
      return "PBT_APMPOWERSTATUSCHANGE";
    case 11:
      return "PBT_APMOEMEVENT";
    default:
      return nullptr;
  }
}

void on_power(const ShellContext& ctx, uintptr_t event) {
  log_msg(ZELTO_DBG_WRN, "WM_POWERBROADCAST\n");
  // suspend_state is stored before the kick. The handler returns only after the wait, so the
  // broadcast is answered no earlier than kSuspendHoldMs after the link was kicked.
  if (event == PBT_APMSUSPEND) {
    ctx.run.program.suspend_state.store(1);
    log_msg(ZELTO_DBG_WRN, "PBT_APMSUSPEND Entering into Suspend state (suspend_state = TRUE)\n");
    kick_control_link(ctx.pairing, __LINE__);
    // Nothing sets this event: the wait only holds the suspend back while the session closes.
    platform::Event hold = ctx.run.program.event_names().create(kQueryEndSessionWaitEventName, ResetMode::Auto, false);
    if (!hold) {
      log_err("WndProc", __LINE__, "Could not create event for query end session\n");
      return;
    }
    log_msg(ZELTO_DBG_WRN, "wait time starts\n");
    platform::wait_one(*hold, kSuspendHoldMs);
    return;
  }
  if (event == PBT_APMRESUMEAUTOMATIC) {
    ctx.run.program.suspend_state.store(0);
    log_msg(ZELTO_DBG_WRN, "PBT_APMRESUMEAUTOMATIC: Resumed from Suspend state (suspend_state = FALSE)\n");
    return;
  }
  if (const char* line = power_event_line(event)) {
    log_msg(ZELTO_DBG_WRN, "%s\n", line);
  } else {
    log_msg(ZELTO_DBG_WRN, "Enter into Sleep state: 0x%X\n", static_cast<unsigned>(event));
  }
}

void on_session_change(const ShellContext& ctx, uintptr_t wparam, intptr_t lparam) {
  log_msg(ZELTO_DBG_INFO, "WM_WTSSESSION_CHANGE:: lparam= %d  wparam= %d \n", static_cast<int>(lparam),
          static_cast<int>(wparam));
  if (wparam == WTS_SESSION_LOCK) {
    log_msg(ZELTO_DBG_WRN, "WTS_SESSION_LOCK \n");
    ctx.run.program.pc_lock_status.store(1);
  } else if (wparam == WTS_SESSION_UNLOCK) {
    log_msg(ZELTO_DBG_WRN, "WTS_SESSION_UNLOCK \n");
    ctx.run.program.pc_lock_status.store(0);
  } else {
    // Other session changes leave pc_lock_status alone and send nothing.
    return;
  }
  // Only states after ENUMERATING send the lock-status request; in earlier states only the flag
  // changes.
  if (ctx.device.Soft_device_state.load() > ENUMERATING) {
    prepare_and_send_request(RequestContext{ctx.run, ctx.pairing, ctx.device}, XML_REQ_PC_LOCK_STATUS, nullptr);
  }
}

void on_audio_warning(const Settings& config, uint32_t message) {
  struct Warning {
    uint32_t message;
    const char* box;
    const char* log;
  };
  static constexpr Warning kWarnings[] = {
      {IDM_SPEAKER_UNAVAILABLE,
       "Configured Speaker device is not available, Please restart Corvala Zelto Vevivuzir to have full audio "
       "capabilities.",
       "Configured Speaker device is not available, Please restart Corvala Zelto Vevivuzir to have full audio "
       "capabilities."},
      {IDM_MIC_UNAVAILABLE,
       "Configured Mic device is not available, Please restart Corvala Zelto Vevivuzir to have full audio "
       "capabilities.",
       "Configured Mic device is not available, Please restart Corvala Zelto Vevivuzir to have full audio "
       "capabilities."},
      {IDM_SPEAKER_CONFIG_FAILED,
       "Corvala Zelto Vevivuzir failed to configure the PC's default Speaker device because of Active media running "
       "or PC's default speaker is incompatible.",
       "Corvala Zelto Vevivuzir failed to configure the PC's default Speaker device because of Active media running "
       "or PC's default speaker is incompatible"},
      {IDM_NO_SPEAKER,
       "No Speaker device found. Connect external speaker and restart Corvala Zelto Vevivuzir,\n to have full audio "
       "capabilities",
       "No Speaker device found. Connect external speaker and restart Corvala Zelto Vevivuzir,\n to have full audio "
       "capabilities"},
      {IDM_MIC_CONFIG_FAILED,
       "Corvala Zelto Vevivuzir failed to configure the PC's default MIC device because of Active media running or "
       "PC's default Mic is incompatible.",
       "Corvala Zelto Vevivuzir failed to configure the PC's default MIC device because of Active media running or "
       "PC's default Mic is incompatible"},
      {IDM_NO_MIC,
       "No mic device found. Connect external mic and restart Corvala Zelto Vevivuzir, to have full audio "
       "capabilities",
       "No mic device found. Connect external mic and restart Corvala Zelto Vevivuzir, to have full audio "
       "capabilities"},
  };
  // A message not listed in the table shows nothing and logs nothing.
  for (const auto& w : kWarnings) {
    if (w.message != message) continue;
    show_warning_box(config, w.box);
    log_err("WndProc", __LINE__, "%s\n", w.log);
    return;
  }
}

// The error value travels in wParam, so a session that resets its own value meanwhile cannot
// change what is shown.
void on_pair_error(const ShellContext& ctx, platform::Hwnd hwnd, uintptr_t error) {
  log_msg(ZELTO_DBG_INFO, "Recvd IDM_PAIR_ERROR_DLG event (%d)\n", static_cast<int>(error));
  // An invalid code sets its tooltip and balloon and posts IDM_TRAY_PAIR, so on_pair_command
  // reopens the pair dialog once this message is done.
  if (error == PAIR_ERR_INVALID_CODE) {
    update_tray(ctx.tray, ctx.run.settings, IDI_TRAY_NOT_PAIRED, kTipInvalidPaircode, kBalloonInvalidPaircode);
    platform::post_message(hwnd, platform::kWmCommand, IDM_TRAY_PAIR, 0);
  } else if (error == PAIR_ERR_NETWORK) {
    // When balloons are enabled, the empty balloon takes away one still shown; other error values
    // are only logged.
    update_tray(ctx.tray, ctx.run.settings, IDI_TRAY_NOT_PAIRED, kTipNetworkError, "");
  }
}

}  // namespace

void RegisterMainWindowClass() {}

int InitInstance(const ShellContext& ctx) {
  // Set before the window exists, so WndProc never finds it null.
  window_context = &ctx;
  platform::Hwnd hwnd = platform::create_window(kMainWindowClass, kMainWindowTitle, WndProc);
  // On failure 0 is returned before hMainWnd, the tray or the event window are set.
  if (hwnd == 0) {
    log_err("InitInstance", __LINE__, "Failed to create window for  Norvex\n");
    return 0;
  }
  ctx.shell.hMainWnd.store(hwnd);
  // The tray record needs the window handle, so init_tray comes after creation.
  init_tray(ctx.tray, ctx.run.settings, hwnd);
  platform::ui::set_event_window(hwnd);
  return 1;
}

intptr_t WndProc(platform::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // No message reaches the window before InitInstance has created it.
  return handle_main_window_message(*window_context, hwnd, message, wparam, lparam);
}

intptr_t handle_main_window_message(const ShellContext& ctx, platform::Hwnd hwnd, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam) {
  const Settings& config = ctx.run.settings;
  const uint32_t taskbar_created = ctx.tray.taskbar_created_msg.load();
  // The registered number is only known at run time and cannot be a case label, so it is checked
  // first. The nonzero test keeps message 0 from matching before init_tray has registered the
  // number.
  if (taskbar_created != 0 && message == taskbar_created && config.NOTIFY_ICON_EN != 0) {
    log_msg(ZELTO_DBG_DBG, "&& Recreate notify icon &&\n");
    recreate_tray_icon(ctx.tray, config);
    return platform::def_window_proc(hwnd, message, wparam, lparam);
  }

  switch (message) {
    case platform::kWmDestroy:
      log_msg(ZELTO_DBG_WRN, "Recvd WM_DESTROY event\n");
      // The lock flag is cleared, the icon removed and a quit message posted, which ends the
      // message loop.
      ctx.run.program.pc_lock_status.store(0);
      remove_tray_icon(ctx.tray);
      platform::post_quit_message(0);
      return 0;
    case platform::kWmPaint:
      return 0;
    case platform::kWmClose:
      log_msg(ZELTO_DBG_WRN, "WM_CLOSE\n");
      // The window is not destroyed here; only the mutex is released and the program stopped.
      release_instance_mutex(ctx.shell);
      stop_program(ctx.run.program, __LINE__);
      return 0;
    case platform::kWmQueryEndSession: {
      log_msg(ZELTO_DBG_WRN, "WM_QUERYENDSESSION\n");
      release_instance_mutex(ctx.shell);
      stop_program(ctx.run.program, __LINE__);
      // The answer is 1 whether the shutdown event was set or the wait ran out. Without that event
      // the wait is skipped and the timeout line is logged at once.
      const bool done =
          ctx.shell.zelto_shutdown_event &&
          platform::wait_one(*ctx.shell.zelto_shutdown_event, kQueryEndSessionWaitMs) == platform::kWaitObject0;
      log_msg(ZELTO_DBG_WRN, done ? "zelto_shutdown_event is set\n" : "Timed out: Exiting all threads\n");
      return 1;
    }
    case platform::kWmEndSession:
      log_msg(ZELTO_DBG_WRN, "WM_ENDSESSION\n");
      return 1;
    case platform::kWmWinIniChange:
      log_msg(ZELTO_DBG_INFO, "WM_WININICHANGE:: lparam= %d  wparam= %d\n", static_cast<int>(lparam),
              static_cast<int>(wparam));
      readd_tray_icon(ctx.tray, config);
      return 0;
    case platform::kWmCommand:
      return on_command(ctx, hwnd, wparam, lparam);
    case platform::kWmPowerBroadcast:
      on_power(ctx, wparam);
      return 0;
    case platform::kWmWtsSessionChange:
      on_session_change(ctx, wparam, lparam);
      return platform::def_window_proc(hwnd, message, wparam, lparam);
    case WM_TRAY_CALLBACK:
      // lParam carries the mouse or keyboard message; only right-button-down and context-menu open
      // the menu, and other clicks are ignored.
      if (lparam == WM_CONTEXTMENU || lparam == WM_RBUTTONDOWN) ShowTrayMenu(ctx, hwnd);
      return 0;
    case IDM_SPEAKER_UNAVAILABLE:
    case IDM_MIC_UNAVAILABLE:
    case IDM_SPEAKER_CONFIG_FAILED:
    case IDM_NO_SPEAKER:
    case IDM_MIC_CONFIG_FAILED:
    case IDM_NO_MIC:
      on_audio_warning(config, message);
      return 0;
    case IDM_CLOSE_PAIR_DLG:
      ctx.dialogs.close_open_dialog();
      return 0;
    case IDM_PAIR_ERROR_DLG:
      on_pair_error(ctx, hwnd, wparam);
      return 0;
    default:
      return platform::def_window_proc(hwnd, message, wparam, lparam);
  }
}

}  // namespace zelto::shell
