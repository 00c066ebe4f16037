/*
 * Owns the single control-channel server and forwards the headless backend's box, menu, dialog and
 * tray calls to the shared control state. Start and stop swap the server pointer under
 * channel_lock and flip the state's running flag. control_channel_enabled starts the channel from
 * ZELTO_UI_CONTROL at most once, and set_event_window goes through it so that the variable is read
 * before the first window is named. The backend functions only build waiters or pass ids and JSON
 * through; waiting and answering happen in the state.
 */
#include "platform/ui/ui_control.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/ui/ui_control_commands.h"
#include "platform/ui/ui_control_socket.h"
#include "platform/ui/ui_control_state.h"

namespace platform::ui {

namespace {

std::mutex channel_lock;
control::Server* server = nullptr;  // under channel_lock
std::once_flag environment_once;

}  // namespace

bool start_control_channel(const std::string& path) {
  std::lock_guard guard(channel_lock);
  if (server != nullptr) return false;
  // Built and started before it is published, so a failed start leaves server null and a later
  // call may try again.
  auto* started = new control::Server;
  if (!started->start(path)) {
    delete started;
    return false;
  }
  server = started;
  control::state().set_running();
  return true;
}

void stop_control_channel() {
  std::lock_guard guard(channel_lock);
  if (server == nullptr) return;
  server->stop();
  delete server;
  server = nullptr;
  control::state().stop();
}

bool control_channel_enabled() {
  std::call_once(environment_once, [] {
    const char* path = std::getenv("ZELTO_UI_CONTROL");
    // The result is dropped: a failed start just leaves the state not running, and the once flag
    // keeps the variable from being read again.
    if (path != nullptr && *path != '\0') start_control_channel(path);
  });
  return control::state().running();
}

void set_event_window(Hwnd window) {
  control_channel_enabled();
  control::state().set_event_window(window);
}

namespace backend {

int open_box(bool yes_no, std::string members_json) {
  control::Waiter w;
  w.kind = control::Waiter::Kind::Box;
  w.yes_no = yes_no;
  w.members = std::move(members_json);
  return control::state().open(std::move(w));
}

int open_menu(std::vector<MenuItem> items, std::string members_json) {
  control::Waiter w;
  w.kind = control::Waiter::Kind::Menu;
  w.items = std::move(items);
  w.members = std::move(members_json);
  return control::state().open(std::move(w));
}

int wait_answer(int id, int if_quit) { return control::state().wait_answer(id, if_quit); }

int open_dialog(std::string name, Hwnd window, std::string fields_json) {
  return control::state().open_dialog(std::move(name), window, std::move(fields_json));
}

std::optional<DialogEvent> take_dialog_event(int id, uintptr_t seq) {
  return control::state().take_dialog_event(id, seq);
}

void update_dialog_fields(int id, std::string fields_json) {
  control::state().update_dialog_fields(id, std::move(fields_json));
}

bool dialog_abandoned(int id) { return control::state().dialog_abandoned(id); }

void close_dialog(int id) { control::state().close_dialog(id); }

std::string run_control_command(std::string_view line) { return control::run_command(line); }

void note_tray_icon(const TrayIcon& icon) { control::state().note_tray(icon); }

void forget_tray_icon(Hwnd window, uint32_t id) { control::state().forget_tray(window, id); }

}  // namespace backend

}  // namespace platform::ui
