// The desktop backend: GTK 3 for boxes, a StatusNotifierItem for the tray icon and its menu,
// libnotify for balloons. Registers itself with the backend choice before main; nothing of GTK
// runs until the choice asks for it.
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <string>

#include "platform/ui/desktop/desktop_balloons.h"
#include "platform/ui/desktop/desktop_boxes.h"
#include "platform/ui/desktop/desktop_dialogs.h"
#include "platform/ui/desktop/desktop_icons.h"
#include "platform/ui/desktop/desktop_loop.h"
#include "platform/ui/desktop/desktop_tray.h"
#include "platform/ui/desktop_session_events.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui::desktop {

namespace {

// The name the notification server shows beside each balloon.
constexpr const char* kApplicationName = "Norvex";

class GtkDesktop : public DesktopBackend {
 public:
  explicit GtkDesktop(const std::string& icon_dir) : tray_(icon_dir), balloons_(icon_dir) {}

  int message_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons) override {
    return show_box(text, caption, icon, buttons);
  }

  // Called under the program's tray lock: the work (with its bus calls) goes to the main thread's
  // loop and nothing waits for it here.
  void tray_shown(const TrayIcon& icon) override {
    post_to_main([this, icon] {
      tray_.show(icon);
      balloons_.follow(icon);
    });
  }

  void tray_removed(Hwnd window, uint32_t id) override {
    post_to_main([this, window, id] { tray_.remove(window, id); });
  }

  std::optional<uint32_t> track_popup_menu(Hwnd, const std::vector<MenuItem>& items) override {
    return tray_.track(items);
  }

  std::unique_ptr<DialogView> open_dialog(const DialogLayout& layout, const std::vector<ControlState>& initial,
                                          DialogInput input) override {
    return open_gtk_dialog(layout, initial, std::move(input));
  }

 private:
  Tray tray_;
  Balloons balloons_;
};

DesktopBackend* make_gtk_desktop() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  claim_main_thread();
  static GlibLoopWaiter waiter;
  set_loop_waiter(&waiter);
  notify_init(kApplicationName);
  start_session_events();
  // Never destroyed: late threads may still show a box while the process exits.
  static auto* desktop = new GtkDesktop(icon_folder());
  return desktop;
}

[[maybe_unused]] const bool registered = (register_desktop_backend(&make_gtk_desktop), true);

}  // namespace

}  // namespace platform::ui::desktop
