#include "platform/ui/modal_dialog.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/os/win_types.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_control.h"

namespace platform::ui {

ModalDialog::~ModalDialog() = default;
DialogLayout ModalDialog::layout() const { return {}; }
std::vector<ControlState> ModalDialog::controls() const { return {}; }

namespace {

// Windows' class name for dialog boxes.
constexpr std::string_view kDialogClass = "#32770";

struct Running {
  int id = 0;
  ModalDialog* dialog = nullptr;
  DialogView* view = nullptr;  // the desktop's picture of it, when shown there
};

// The running dialogs by window. Only the main thread runs dialogs; the lock keeps the table sound
// should another thread ever run one.
std::mutex running_lock;
std::map<Hwnd, Running>& running() {
  static auto* table = new std::map<Hwnd, Running>;
  return *table;
}

std::optional<Running> running_at(Hwnd window) {
  std::lock_guard guard(running_lock);
  auto it = running().find(window);
  if (it == running().end()) return std::nullopt;
  return it->second;
}

std::string fields_of(const ModalDialog& dialog) {
  std::string fields = dialog.describe();
  return fields.empty() ? "{}" : fields;
}

std::string quoted(int number) { return json_string(std::to_string(number)); }

// Input that arrives after the dialog ended (queued behind the input that ended it) is dropped,
// as a destroyed dialog's controls take no more input.
void deliver(Hwnd window, const DialogEvent& event) {
  const std::optional<Running> r = running_at(window);
  if (!r || r->dialog->ended()) return;
  r->dialog->on_event(event);
  if (r->view != nullptr) r->view->show(r->dialog->controls());
  const std::string fields = fields_of(*r->dialog);
  backend::update_dialog_fields(r->id, fields);
  trace_json("dialog", {{"id", quoted(r->id)}, {"fields", fields}});
}

intptr_t dialog_proc(Hwnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == backend::kDialogInput) {
    // Sequence number 0 only wakes the loop to look at the channel's state.
    const std::optional<Running> r = running_at(window);
    if (!r) return 0;
    if (std::optional<DialogEvent> event = backend::take_dialog_event(r->id, wparam)) deliver(window, *event);
    return 0;
  }
  if (message == kWmDestroy) {
    DialogEvent event;
    event.kind = DialogEvent::Kind::Closed;
    event.code = static_cast<intptr_t>(wparam);
    deliver(window, event);
    return 0;
  }
  return def_window_proc(window, message, wparam, lparam);
}

// The desktop's dialog, when the desktop backend runs and the dialog has a layout to show. Its
// input goes the way the channel's does, then wakes the loop, which may find the dialog ended.
std::unique_ptr<DialogView> open_view(Hwnd window, const ModalDialog& dialog) {
  DesktopBackend* desktop = desktop_backend();
  if (desktop == nullptr) return nullptr;
  const DialogLayout layout = dialog.layout();
  if (layout.controls.empty()) return nullptr;
  return desktop->open_dialog(layout, dialog.controls(), [window](const DialogEvent& event) {
    deliver(window, event);
    post_message(window, kWmNull, 0, 0);
  });
}

}  // namespace

bool focus_dialog(Hwnd window) {
  const std::optional<Running> r = running_at(window);
  if (!r) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  if (r->view != nullptr) r->view->focus();
  trace("focus", {{"window", std::to_string(window)}});
  return true;
}

int run_modal_dialog(std::string_view name, ModalDialog& dialog, std::atomic<Hwnd>* hwnd_out) {
  control_channel_enabled();  // the environment may start the channel
  const Hwnd window = create_window(kDialogClass, name, dialog_proc);
  std::string fields = fields_of(dialog);
  // Registered as abandoned when no channel runs, so that the loop below ends before it starts,
  // unless the desktop shows the dialog to the user.
  const int id = backend::open_dialog(std::string(name), window, fields);
  std::unique_ptr<DialogView> view = open_view(window, dialog);
  {
    std::lock_guard guard(running_lock);
    running()[window] = Running{id, &dialog, view.get()};
  }
  if (hwnd_out != nullptr) hwnd_out->store(window);
  trace_json("dialog_open", {{"id", quoted(id)},
                             {"name", json_string(name)},
                             {"window", quoted(static_cast<int>(window))},
                             {"fields", fields}});

  bool cancelled = false;
  while (!dialog.ended()) {
    if (view == nullptr && backend::dialog_abandoned(id)) {
      cancelled = true;
      break;
    }
    Msg msg;
    if (!get_message(msg)) {
      post_quit_message(static_cast<int>(msg.wparam));  // the outer loop ends too
      cancelled = true;
      break;
    }
    dispatch_message(msg);
  }
  const int code = cancelled ? kDialogCancelled : dialog.end_code();

  if (hwnd_out != nullptr) hwnd_out->store(0);
  {
    std::lock_guard guard(running_lock);
    running().erase(window);
  }
  view.reset();
  backend::close_dialog(id);
  destroy_window(window);
  trace_json("dialog_close", {{"id", quoted(id)}, {"code", quoted(code)}});
  return code;
}

}  // namespace platform::ui
