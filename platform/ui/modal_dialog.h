#pragma once
// Modal dialogs without any user interface of their own: the caller's dialog model receives the
// user's input as events and tells when it has ended. The headless backend takes the input from
// the control channel (platform/ui/ui_control.h) and records the dialog's visible fields in the trace.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog_layout.h"
#include "platform/ui/message_queue.h"

namespace platform::ui {

struct DialogEvent {
  enum class Kind { Text, Check, Press, Closed };
  Kind kind = Kind::Press;
  int control = 0;       // Text, Check, Press: the control's id
  std::string text;      // Text: the control's new text
  bool checked = false;  // Check: the new state
  intptr_t code = 0;     // Closed: the wparam of the WM_DESTROY that closed the dialog
};

class ModalDialog {
 public:
  virtual ~ModalDialog();
  // Runs on the main thread, inside run_modal_dialog.
  virtual void on_event(const DialogEvent& event) = 0;
  virtual bool ended() const = 0;
  virtual int end_code() const = 0;
  // The visible fields as the text of one JSON object, for the trace.
  virtual std::string describe() const = 0;
  // For a desktop backend: the controls to draw, and their state now. A dialog without a layout
  // is shown by no desktop; it runs as under the headless backend.
  virtual DialogLayout layout() const;
  virtual std::vector<ControlState> controls() const;
};

// The end code of a dialog that was cancelled from outside: WM_QUIT, no channel (IDCANCEL).
constexpr int kDialogCancelled = 2;
// The command of the Escape key and of the window's close button (IDCANCEL), delivered as a Press.
constexpr int kIdCancel = 2;

// DialogBox: runs `dialog` modally on the main thread and returns its end code. A window is made
// for it while it runs (its number in *hwnd_out meanwhile, 0 after; other threads may read it to
// post to the dialog), and a nested message loop runs until dialog.ended(). A WM_DESTROY posted to
// the window with wparam W reaches the dialog as a Closed event with code W. A WM_QUIT taken in the
// loop is posted again and ends the dialog with kDialogCancelled. Traced as "dialog_open" (id,
// name, window, fields), "dialog" after each event (id, fields) and "dialog_close" (id, code).
// Without the control channel the dialog is opened and closed at once with kDialogCancelled, unless
// the desktop backend shows it: then the user's input on the desktop (and the channel's, when it
// runs) reaches the dialog, whose controls follow controls() after every input.
int run_modal_dialog(std::string_view name, ModalDialog& dialog, std::atomic<Hwnd>* hwnd_out = nullptr);

// Main thread: gives the running dialog `window` the keyboard focus (on the desktop, raised in
// front). False, with get_last_error() kErrorInvalidWindowHandle, when no dialog runs there.
bool focus_dialog(Hwnd window);

}  // namespace platform::ui
