#pragma once
// What waits for the UI control channel: unanswered message boxes and open menus, open modal
// dialogs with their queued input, the event window and the tray icon that clicks go to. Shared by
// the channel's thread and the UI calls that wait for it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/message_queue.h"
#include "platform/ui/modal_dialog.h"
#include "platform/ui/ui.h"

namespace platform::ui::control {

struct Waiter {
  enum class Kind { Box, Menu };
  int id = 0;
  Kind kind = Kind::Box;
  bool yes_no = false;
  std::vector<MenuItem> items;
  std::string members;          // for "state"
  bool on_loop_thread = false;  // its waiter runs a nested loop, which a posted message wakes
  std::optional<int> answer;
};

struct OpenDialog {
  int id = 0;
  std::string name;
  Hwnd window = 0;
  std::string fields;
  std::map<uintptr_t, DialogEvent> pending;  // by sequence number
  bool abandoned = false;
};

struct TrayTarget {
  Hwnd window = 0;
  uint32_t id = 0;
  uint32_t callback_message = 0;
};

// Nothing here is held while a message is posted or a procedure runs. The string results are the
// channel's reply lines.
class UiState {
 public:
  bool running();
  void set_running();

  int open(Waiter w);
  int wait_answer(int id, int if_quit);

  // "answer": the oldest unanswered box.
  std::string answer_box(std::string_view word);
  std::string pick(std::string_view arg);
  std::string dismiss();

  int open_dialog(std::string name, Hwnd window, std::string fields);
  // Queues input for the innermost dialog and posts its sequence number to the dialog's window.
  std::string dialog_input(DialogEvent event);
  std::optional<DialogEvent> take_dialog_event(int id, uintptr_t seq);
  void update_dialog_fields(int id, std::string fields);
  bool dialog_abandoned(int id);
  void close_dialog(int id);

  // The channel is gone: every waiter takes its default, every dialog is abandoned.
  void stop();

  void set_event_window(Hwnd window);
  Hwnd event_window();

  void note_tray(const TrayIcon& icon);
  void forget_tray(Hwnd window, uint32_t id);
  std::optional<TrayTarget> tray();

  std::string state_json();

 private:
  std::vector<Waiter>::iterator find(int id);
  // The answer once there is one (`if_gone` for an id that is not open).
  std::optional<int> take_answer(int id, int if_gone);
  void forget(int id);
  Waiter* newest_menu();
  // Records the answer, releases the lock and wakes whoever waits for it.
  std::string settle(std::unique_lock<std::mutex>& lock, Waiter& w, int value, std::string reply);
  OpenDialog* dialog(int id);

  std::mutex mutex_;
  std::condition_variable answered_;
  bool running_ = false;
  int next_id_ = 1;
  uintptr_t next_seq_ = 1;           // 0 only wakes a dialog's loop
  std::vector<Waiter> waiters_;      // in opening order
  std::vector<OpenDialog> dialogs_;  // innermost last
  Hwnd event_window_ = 0;
  std::optional<TrayTarget> tray_;
};

// The one instance, never destroyed: a late waiter may still look at it while the process exits.
UiState& state();

}  // namespace platform::ui::control
