#pragma once
// The tray icon as a StatusNotifierItem (through libayatana-appindicator): picture, title (the
// panels' tooltip) and the menu. The program builds its menu only when the icon is right-clicked,
// so after every change of the icon, after every pick and whenever a panel is about to open the
// menu, the tray clicks the icon itself and
// keeps the items that the program then tracks. A pick in the panel's menu becomes a right click
// that the next tracked menu answers with the picked command, exactly as the control channel's
// "rightclick" and "pick" do: the program checks the pick against the menu of that moment.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui::desktop {

class Tray {
 public:
  explicit Tray(std::string icon_dir);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Main thread: the icon as now recorded (shown again after a removal).
  void show(const TrayIcon& icon);
  void remove(Hwnd window, uint32_t id);
  // Main thread, inside the program's menu tracking.
  std::optional<uint32_t> track(const std::vector<MenuItem>& items);

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);
  static gboolean on_about_to_show(DbusmenuMenuitem* root, gpointer self);
  // Clicks the icon so that the program tracks its menu; `pick` answers that menu.
  void ask_for_menu(std::optional<uint32_t> pick);
  void rebuild_menu(const std::vector<MenuItem>& items);
  GtkWidget* build_menu(const std::vector<MenuItem>& items);

  // The request that the next tracked menu answers; taken by whichever thread tracks it.
  std::mutex request_lock_;
  bool menu_wanted_ = false;
  std::optional<uint32_t> pick_;

  // Main thread only.
  std::string icon_dir_;
  AppIndicator* indicator_ = nullptr;
  std::optional<TrayIcon> current_;
};

}  // namespace platform::ui::desktop
