#pragma once
// The tray icon as a StatusNotifierItem (through libayatana-appindicator): picture, title (the
// panels' tooltip) and the menu. The program builds its menu only when the icon is right-clicked,
// so after every change of the icon, after every pick and whenever a panel is about to open the
// menu, the tray clicks the icon itself and keeps the items that the program then tracks. A pick
// in the panel's menu becomes a right click that the next tracked menu answers with the picked
// command, exactly as the control channel's "rightclick" and "pick" do: the program checks the
// pick against the menu of that moment.
//
// The indicator exports one menu for the icon's whole life. A panel that is about to open it is
// told at once that it may (panels wait for that answer, and one that is told to wait for a new
// layout may never open the menu); the items the program then tracks change that menu in place,
// and only where they differ from what it shows, so an open menu follows them as an ordinary
// layout update of the same root.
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
  // Asks for the program's menu whenever a panel is about to open the exported one.
  void watch_about_to_show();
  // Clicks the icon so that the program tracks its menu; `pick` answers that menu.
  void ask_for_menu(std::optional<uint32_t> pick);
  void update_menu(const std::vector<MenuItem>& items);
  // Makes `shell`, which shows `shown`, show `wanted`: items of the same kind and text at the same
  // place are kept (their state brought up to date), the rest replaced.
  void update_shell(GtkMenuShell* shell, const std::vector<MenuItem>& shown, const std::vector<MenuItem>& wanted);
  void update_item(GtkWidget* widget, const MenuItem& shown, const MenuItem& wanted);
  GtkWidget* new_item(const MenuItem& item);

  // The request that the next tracked menu answers; taken by whichever thread tracks it.
  std::mutex request_lock_;
  bool menu_wanted_ = false;
  std::optional<uint32_t> pick_;

  // Main thread only.
  std::string icon_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;    // the exported menu; the indicator holds it
  std::vector<MenuItem> shown_;  // what menu_ shows
  std::optional<TrayIcon> current_;
};

}  // namespace platform::ui::desktop
