#pragma once
// The choice between the headless backend (a trace and the control channel, ui.h and ui_control.h)
// and a desktop backend that shows boxes, the tray icon, its menu and balloons to a person. The
// desktop backend lives in a library of its own that only the program links, so that the service
// and the tests carry no toolkit; it registers itself before main, and the choice is made once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ui/dialog_layout.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/modal_dialog.h"
#include "platform/ui/ui.h"

namespace platform::ui {

// A dialog shown on the desktop; destroying it takes it down.
class DialogView {
 public:
  virtual ~DialogView();
  // The controls' state as the dialog's model now reports it.
  virtual void show(const std::vector<ControlState>& controls) = 0;
  // Raises the dialog and gives it the keyboard focus.
  virtual void focus() = 0;
};

// Receives the user's input on a shown dialog, on the main thread.
using DialogInput = std::function<void(const DialogEvent& event)>;

class DesktopBackend {
 public:
  virtual ~DesktopBackend();
  // Shows the box and blocks until the user answers it; the answers are those of message_box.
  virtual int message_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons) = 0;
  // An icon the headless backend accepted (added or modified), balloon included; from any thread.
  virtual void tray_shown(const TrayIcon& icon) = 0;
  virtual void tray_removed(Hwnd window, uint32_t id) = 0;
  // A menu tracked because the desktop asked for it: the command the user picked there, or 0 when
  // the desktop only wanted the items. Nothing when the desktop did not ask; then the headless way
  // (chooser, control channel) answers.
  virtual std::optional<uint32_t> track_popup_menu(Hwnd owner, const std::vector<MenuItem>& items) = 0;
  // Main thread: shows a modal dialog with these controls in `initial` state; nothing when it
  // cannot. Edits, check box clicks and presses (Escape and the close button as kIdCancel) go to
  // `input`; nothing is shown by the backend itself after an input until show() says so.
  virtual std::unique_ptr<DialogView> open_dialog(const DialogLayout& layout, const std::vector<ControlState>& initial,
                                                  DialogInput input) = 0;
};

// Returns the backend, or nothing when the desktop cannot be used (no display, toolkit refused).
using DesktopFactory = DesktopBackend* (*)();

// Called by the desktop library's static initialiser.
void register_desktop_backend(DesktopFactory factory);

// The program's settings ask for the headless backend, as ZELTO_UI=headless does. Heeded when it
// comes before the choice; a choice made already stays (traced as "ui_backend_request_late").
void ask_for_headless();

// The desktop backend when it was chosen, else nullptr (headless). Chosen at the first call: the
// desktop when a factory is registered, neither ZELTO_UI is "headless" nor ask_for_headless came
// first, DISPLAY or WAYLAND_DISPLAY is
// set, the call comes from the process's first thread (the toolkit belongs to the thread that
// initialises it, and that thread runs the message loop) and the factory succeeds. A choice that a
// display could have changed is traced as "ui_backend" (name, reason).
DesktopBackend* desktop_backend();

}  // namespace platform::ui
