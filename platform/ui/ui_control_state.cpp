/*
 * Keeps the records the UI control channel answers. UI calls open a Waiter or an OpenDialog under
 * one mutex, the channel thread settles them from command lines, and wait_answer collects the
 * result. A waiter on the message-loop thread keeps dispatching messages and polls take_answer,
 * woken by a null thread message from settle or stop; any other thread sleeps on the answered_
 * condition variable. Dialog input is queued under a sequence number and posted to the dialog's
 * window, which takes it back with take_dialog_event. stop answers every open waiter with its
 * default and abandons every dialog, so no caller is left blocked once the channel is gone.
 */
#include "platform/ui/ui_control_state.h"

#include <algorithm>
#include <utility>

#include "platform/ui/ui_control.h"
#include "platform/ui/ui_control_numbers.h"

namespace platform::ui::control {

namespace {

// The answer a waiter gets when no channel is there to answer it: 0 for a menu (the same value
// dismiss settles with), No for a yes/no box, Ok for any other box.
int default_answer(const Waiter& w) {
  if (w.kind == Waiter::Kind::Menu) return 0;
  return w.yes_no ? kIdNo : kIdOk;
}

// Depth-first, in item order: a submenu entry is tested itself before its children, and the first
// match anywhere in the tree wins.
template <typename Pred>
const MenuItem* find_item(const std::vector<MenuItem>& items, Pred pred) {
  for (const MenuItem& item : items) {
    if (pred(item)) return &item;
    if (item.kind == MenuItem::Kind::Submenu) {
      if (const MenuItem* inner = find_item(item.items, pred)) return inner;
    }
  }
  return nullptr;
}

}  // namespace

bool UiState::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void UiState::set_running() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

int UiState::open(Waiter w) {
  // Taken before the lock so settle and stop know whether a thread message is needed to wake this
  // waiter's nested loop.
  w.on_loop_thread = is_message_loop_thread();
  std::lock_guard lock(mutex_);
  w.id = next_id_++;
  // With no channel running the waiter is answered at once, so wait_answer returns its default
  // without blocking.
  if (!running_) w.answer = default_answer(w);
  waiters_.push_back(std::move(w));
  return waiters_.back().id;
}

int UiState::wait_answer(int id, int if_quit) {
  // The loop thread must keep dispatching while it waits, or the UI would freeze; take_answer
  // erases the waiter once it has an answer.
  if (is_message_loop_thread()) {
    for (;;) {
      if (auto answer = take_answer(id, if_quit)) return *answer;
      Msg msg;
      // A false get_message means a quit message was taken: it is posted again so outer loops quit
      // too, and the waiter is dropped so a later answer finds nothing.
      if (!get_message(msg)) {
        post_quit_message(static_cast<int>(msg.wparam));
        forget(id);
        return if_quit;
      }
      dispatch_message(msg);
    }
  }
  // Other threads sleep until the waiter has an answer or has vanished from waiters_, in which
  // case the caller gets if_quit.
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] {
    auto it = find(id);
    return it == waiters_.end() || it->answer.has_value();
  });
  auto it = find(id);
  const int result = it == waiters_.end() ? if_quit : *it->answer;
  // Erased here so each answer is consumed exactly once.
  if (it != waiters_.end()) waiters_.erase(it);
  return result;
}

std::string UiState::answer_box(std::string_view word) {
  int value = 0;
  if (word == "yes") value = kIdYes;
  else if (word == "no") value = kIdNo;
  else if (word == "ok") value = kIdOk;
  else return "error answer takes yes, no or ok";
  std::unique_lock lock(mutex_);
  // Boxes are answered oldest first: find_if from the front takes the first unanswered box in
  // opening order.
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [](const Waiter& w) { return w.kind == Waiter::Kind::Box && !w.answer; });
  if (it == waiters_.end()) return "error no box";
  // A yes/no box accepts only yes or no and any other box only ok; a mismatch leaves the box open.
  if (it->yes_no && value == kIdOk) return "error box takes yes or no";
  if (!it->yes_no && value != kIdOk) return "error box takes ok";
  return settle(lock, *it, value, "ok");
}

std::string UiState::pick(std::string_view arg) {
  std::unique_lock lock(mutex_);
  // Menus, unlike boxes, are answered newest first.
  Waiter* menu = newest_menu();
  if (menu == nullptr) return "error no menu";
  int64_t number = 0;
  const MenuItem* item = nullptr;
  // An argument that parses as a number in 0..UINT32_MAX is first tried as a command id; with no
  // such command, e.g. "12" when no item has id 12, it is matched against item text instead.
  if (parse_signed(arg, 0, UINT32_MAX, number)) {
    item = find_item(menu->items, [&](const MenuItem& i) {
      return i.kind == MenuItem::Kind::Command && static_cast<int64_t>(i.id) == number;
    });
  }
  if (item == nullptr)
    item =
        find_item(menu->items, [&](const MenuItem& i) { return i.kind != MenuItem::Kind::Separator && i.text == arg; });
  if (item == nullptr) return "error no such item";
  // A text match can land on a submenu or on an item can_choose refuses; both are rejected without
  // settling the menu.
  if (item->kind != MenuItem::Kind::Command || !can_choose(menu->items, item->id)) {
    return "error item cannot be chosen";
  }
  const uint32_t id = item->id;
  return settle(lock, *menu, static_cast<int>(id), "ok " + std::to_string(id));
}

std::string UiState::dismiss() {
  std::unique_lock lock(mutex_);
  Waiter* menu = newest_menu();
  if (menu == nullptr) return "error no menu";
  return settle(lock, *menu, 0, "ok");
}

int UiState::open_dialog(std::string name, Hwnd window, std::string fields) {
  std::lock_guard lock(mutex_);
  OpenDialog d;
  d.id = next_id_++;
  d.name = std::move(name);
  d.window = window;
  d.fields = std::move(fields);
  // A dialog opened while no channel runs starts abandoned, so dialog_input never targets it.
  d.abandoned = !running_;
  dialogs_.push_back(std::move(d));
  return dialogs_.back().id;
}

std::string UiState::dialog_input(DialogEvent event) {
  Hwnd window = 0;
  uintptr_t seq = 0;
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    // Input goes to the innermost dialog that is not abandoned, searched from the back of
    // dialogs_.
    auto it = std::find_if(dialogs_.rbegin(), dialogs_.rend(), [](const OpenDialog& d) { return !d.abandoned; });
    if (it == dialogs_.rend()) return "error no dialog";
    // Sequence numbers start at 1; 0 stays free for the wake-up that stop posts.
    seq = next_seq_++;
    it->pending.emplace(seq, std::move(event));
    window = it->window;
    id = it->id;
  }
  // Posted after the lock is released. If the post fails, the queued event is taken back out so it
  // does not stay in pending.
  if (post_message(window, backend::kDialogInput, seq, 0)) return "ok";
  take_dialog_event(id, seq);
  return "error no dialog";
}

std::optional<DialogEvent> UiState::take_dialog_event(int id, uintptr_t seq) {
  std::lock_guard lock(mutex_);
  OpenDialog* d = dialog(id);
  if (d == nullptr) return std::nullopt;
  auto it = d->pending.find(seq);
  if (it == d->pending.end()) return std::nullopt;
  DialogEvent event = std::move(it->second);
  d->pending.erase(it);
  return event;
}

void UiState::update_dialog_fields(int id, std::string fields) {
  std::lock_guard lock(mutex_);
  if (OpenDialog* d = dialog(id)) d->fields = std::move(fields);
}

bool UiState::dialog_abandoned(int id) {
  std::lock_guard lock(mutex_);
  OpenDialog* d = dialog(id);
  return d == nullptr || d->abandoned;
}

void UiState::close_dialog(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(dialogs_, [id](const OpenDialog& d) { return d.id == id; });
}

void UiState::stop() {
  // Answers and flags change under the lock; all wake-ups are sent after it is released.
  bool wake_loop = false;
  std::vector<Hwnd> dialog_windows;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    for (Waiter& w : waiters_) {
      if (w.answer) continue;
      w.answer = default_answer(w);
      wake_loop = wake_loop || w.on_loop_thread;
    }
    for (OpenDialog& d : dialogs_) {
      d.abandoned = true;
      // Queued input is dropped, and each window later gets sequence 0, which matches no pending
      // entry, so the dialog's loop wakes with nothing to take.
      d.pending.clear();
      dialog_windows.push_back(d.window);
    }
  }
  answered_.notify_all();
  if (wake_loop) post_thread_message(kWmNull, 0, 0);
  for (Hwnd window : dialog_windows) post_message(window, backend::kDialogInput, 0, 0);
}

void UiState::set_event_window(Hwnd window) {
  std::lock_guard lock(mutex_);
  event_window_ = window;
}

Hwnd UiState::event_window() {
  std::lock_guard lock(mutex_);
  return event_window_;
}

void UiState::note_tray(const TrayIcon& icon) {
  std::lock_guard lock(mutex_);
  tray_ = TrayTarget{icon.window, icon.id, icon.callback_message};
}

void UiState::forget_tray(Hwnd window, uint32_t id) {
  std::lock_guard lock(mutex_);
  // Only the icon last noted is forgotten; removing an older icon leaves the newer target in
  // place.
  if (tray_ && tray_->window == window && tray_->id == id) tray_.reset();
}

std::optional<TrayTarget> UiState::tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::string UiState::state_json() {
  std::lock_guard lock(mutex_);
  std::string boxes;
  std::string menus;
  // Only unanswered waiters are listed. members is appended raw after the id, so it must be empty
  // or start with a comma; fields must be a JSON object, an empty string being shown as {}.
  for (const Waiter& w : waiters_) {
    if (w.answer) continue;
    std::string& list = w.kind == Waiter::Kind::Box ? boxes : menus;
    if (!list.empty()) list += ',';
    list += "{\"id\":" + json_string(std::to_string(w.id)) + w.members + "}";
  }
  std::string dialogs;
  for (const OpenDialog& d : dialogs_) {
    if (!dialogs.empty()) dialogs += ',';
    dialogs += "{\"id\":" + json_string(std::to_string(d.id)) + ",\"name\":" + json_string(d.name) +
               ",\"window\":" + json_string(std::to_string(d.window)) +
               ",\"fields\":" + (d.fields.empty() ? "{}" : d.fields) + "}";
  }
  return "{\"boxes\":[" + boxes + "],\"menus\":[" + menus + "],\"dialogs\":[" + dialogs +
         "],\"event_window\":" + json_string(std::to_string(event_window_)) + "}";
}

std::vector<Waiter>::iterator UiState::find(int id) {
  return std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
}

// Three outcomes: id gone gives if_gone, open but unanswered gives nullopt (keep waiting),
// answered gives the answer and erases the waiter.
std::optional<int> UiState::take_answer(int id, int if_gone) {
  std::lock_guard lock(mutex_);
  auto it = find(id);
  if (it == waiters_.end()) return if_gone;
  if (!it->answer) return std::nullopt;
  const int answer = *it->answer;
  waiters_.erase(it);
  return answer;
}

void UiState::forget(int id) {
  std::lock_guard lock(mutex_);
  auto it = find(id);
  if (it != waiters_.end()) waiters_.erase(it);
}

// Caller holds mutex_.
Waiter* UiState::newest_menu() {
  auto it = std::find_if(waiters_.rbegin(), waiters_.rend(),
                         [](const Waiter& w) { return w.kind == Waiter::Kind::Menu && !w.answer; });
  return it == waiters_.rend() ? nullptr : &*it;
}

// Unlocks before notifying and posting, so the woken waiter can take the lock at once; the
// caller's lock is released on return.
std::string UiState::settle(std::unique_lock<std::mutex>& lock, Waiter& w, int value, std::string reply) {
  w.answer = value;
  const bool wake_loop = w.on_loop_thread;
  lock.unlock();
  answered_.notify_all();
  // The nested loop sleeps in get_message: a message for no window wakes it to look again.
  if (wake_loop) post_thread_message(kWmNull, 0, 0);
  return reply;
}

OpenDialog* UiState::dialog(int id) {
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [id](const OpenDialog& d) { return d.id == id; });
  return it == dialogs_.end() ? nullptr : &*it;
}

UiState& state() {
  // Allocated with new and never deleted, so no destructor runs for it at exit.
  static auto* s = new UiState;
  return *s;
}

}  // namespace platform::ui::control
