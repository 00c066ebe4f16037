// A small program on the UI backend that the desktop tests drive line by line on its standard
// input, in place of the whole of norvex: it keeps a tray icon whose menu is the program's own
// (tray_menu_items) and shows boxes. Commands (fields separated by tabs):
//   state STATE PAIR_MODE WEB_CONFIG SHOW_EXIT PHONE_IP ICON TIP   the menu's inputs and the icon
//   inputs STATE PAIR_MODE WEB_CONFIG SHOW_EXIT PHONE_IP           the menu's inputs alone
//   balloon TITLE TEXT ICON                                        a balloon on the icon
//   click                                                          a right click on the icon
//   box ok|yesno CAPTION TEXT                                      a message box
//   thread_box ok|yesno CAPTION TEXT                               the same from another thread
//   dialog about|paircode|ippairing                                one of the program's dialogs
//   hold | go                    the handling of session events waits from "hold" until "go"
//   stop_session_events          stops the session events' thread
//   quit
// Replies on standard output, one line each: "ready", "menu <chosen>" after every tracked menu,
// "command <id>" for a chosen command, "box <result>", "dialog <end code>", "message <number> <wparam>" for the desktop
// session's events, "session_events_stopped <1 when it ended in time>", "bye". A chosen Exit asks the program's exit
// question and ends the driver unless it is answered No.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/desktop_session_events.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/os_event_numbers.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control.h"
#include "shell/dialogs/dialog_runner.h"
#include "shell/menu_ids.h"
#include "shell/shell_context.h"
#include "shell/tray.h"
#include "tests/support/test_shell.h"

using namespace zelto::shell;

namespace {

constexpr uint32_t kTrayCallback = platform::kWmApp;
constexpr uint32_t kInput = platform::kWmUser + 1;
constexpr uint32_t kIconId = 1;
constexpr platform::Dword kStopBoundMs = 3000;

std::mutex input_lock;
std::deque<std::string> input;
std::condition_variable go_signal;
bool holding = false;  // "hold" until "go": the next session event's handling waits
TrayMenuInputs menu_inputs;
platform::ui::TrayIcon icon;

// The run the program's dialogs get, a shell of the driver's own.
const ShellContext& driver_context() {
  static TestShell shell;
  return shell.ctx;
}

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// Fields 1 to 5 of "state" and "inputs".
void set_menu_inputs(const std::vector<std::string>& f) {
  menu_inputs.state = std::stoi(f[1]);
  menu_inputs.pair_mode = std::stoi(f[2]);
  menu_inputs.web_config_received = std::stoi(f[3]);
  menu_inputs.show_exit = static_cast<uint32_t>(std::stoul(f[4]));
  menu_inputs.phone_ip_text = f[5];
}

void run(const std::vector<std::string>& f) {
  if (f.empty()) return;
  if (f[0] == "state" && f.size() == 8) {
    set_menu_inputs(f);
    icon.icon = std::stoi(f[6]);
    icon.tip = f[7];
    icon.balloon_text.clear();
    platform::ui::tray_modify(icon);
  } else if (f[0] == "inputs" && f.size() == 6) {
    set_menu_inputs(f);
  } else if (f[0] == "balloon" && f.size() == 4) {
    icon.balloon_title = f[1];
    icon.balloon_text = f[2];
    icon.balloon_icon = std::stoi(f[3]);
    platform::ui::tray_modify(icon);
  } else if (f[0] == "click") {
    platform::post_message(icon.window, kTrayCallback, kIconId, platform::ui::kWmRButtonDown);
  } else if ((f[0] == "box" || f[0] == "thread_box") && f.size() == 4) {
    const auto buttons = f[1] == "yesno" ? platform::ui::Buttons::YesNo : platform::ui::Buttons::Ok;
    auto show = [buttons, text = f[3], caption = f[2]] {
      const int result = platform::ui::message_box(text, caption, platform::ui::Icon::Warning, buttons);
      reply("box " + std::to_string(result));
    };
    if (f[0] == "box") {
      show();
    } else {
      std::thread(show).detach();
    }
  } else if (f[0] == "dialog" && f.size() == 2) {
    int code = -1;
    if (f[1] == "about") code = run_about_dialog();
    if (f[1] == "paircode") code = run_pair_code_dialog(driver_context());
    if (f[1] == "ippairing") code = run_ip_pairing_dialog(driver_context());
    reply("dialog " + std::to_string(code));
  } else if (f[0] == "stop_session_events") {
    // As the program's teardown does, with its bound.
    reply("session_events_stopped " + std::to_string(platform::ui::stop_session_events(kStopBoundMs) ? 1 : 0));
  } else if (f[0] == "quit") {
    platform::post_quit_message(0);
  }
}

intptr_t proc(platform::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == kInput) {
    for (;;) {
      std::string line;
      {
        std::lock_guard guard(input_lock);
        if (input.empty()) break;
        line = std::move(input.front());
        input.pop_front();
      }
      run(fields_of(line));
    }
    return 0;
  }
  if (message == platform::kWmPowerBroadcast || message == platform::kWmWtsSessionChange ||
      message == platform::kWmQueryEndSession || message == platform::kWmEndSession) {
    reply("message " + std::to_string(message) + " " + std::to_string(wparam));
    // As the program's suspend handling does, the window procedure keeps the main thread until
    // it is done; here until the test says "go".
    std::unique_lock lock(input_lock);
    go_signal.wait(lock, [] { return !holding; });
    return 0;
  }
  if (message == kTrayCallback && lparam == platform::ui::kWmRButtonDown) {
    const uint32_t chosen = platform::ui::track_popup_menu(hwnd, tray_menu_items(menu_inputs));
    reply("menu " + std::to_string(chosen));
    if (chosen != 0) reply("command " + std::to_string(chosen));
    // As the program does: the exit question, and the end on any answer but No.
    if (chosen == IDM_TRAY_EXIT &&
        platform::ui::message_box("Do you want to really exit Corvala Zelto Application?", "Corvala Zelto",
                                  platform::ui::Icon::Warning, platform::ui::Buttons::YesNo) != platform::ui::kIdNo) {
      platform::post_quit_message(0);
    }
    return 0;
  }
  return platform::def_window_proc(hwnd, message, wparam, lparam);
}

}  // namespace

int main() {
  const platform::Hwnd window = platform::create_window("NorvexTrayDriver", "tray driver", proc);
  icon.window = window;
  icon.id = kIconId;
  icon.callback_message = kTrayCallback;
  icon.icon = IDI_TRAY_NOT_PAIRED;
  icon.tip = "Corvala Zelto Vevivuzir - Not Paired";
  icon.balloon_timeout_ms = kTrayBalloonTimeoutMs;
  platform::ui::set_event_window(window);
  platform::ui::tray_add(icon);

  std::thread reader([window] {
    std::string line;
    while (std::getline(std::cin, line)) {
      {
        std::lock_guard guard(input_lock);
        // Taken here, not on the main thread, which may be the one held.
        if (line == "hold" || line == "go") {
          holding = line == "hold";
          go_signal.notify_all();
          continue;
        }
        input.push_back(line);
      }
      platform::post_message(window, kInput, 0, 0);
    }
  });
  reader.detach();

  reply("ready");
  platform::Msg msg;
  while (platform::get_message(msg)) platform::dispatch_message(msg);
  platform::ui::stop_session_events(kStopBoundMs);
  reply("bye");
  return 0;
}
