#include "platform/ui/desktop/desktop_tray.h"

#include <utility>

#include "platform/ui/desktop/desktop_icons.h"
#include "platform/ui/desktop/desktop_loop.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/os_event_numbers.h"

namespace platform::ui::desktop {

namespace {

// The indicator's name on the bus and in the panel's settings.
constexpr const char* kIndicatorId = "norvex";
constexpr const char* kCommandKey = "norvex-command";

}  // namespace

Tray::Tray(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}

void Tray::show(const TrayIcon& icon) {
  const std::string name = icon_name(icon.icon);
  if (indicator_ == nullptr) {
    indicator_ = icon_dir_.empty()
                     ? app_indicator_new(kIndicatorId, name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                     : app_indicator_new_with_path(kIndicatorId, name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    // The indicator shows nothing without a menu; the program's own comes with the first refresh.
    rebuild_menu({});
  }
  app_indicator_set_icon_full(indicator_, name.c_str(), icon.tip.c_str());
  app_indicator_set_title(indicator_, icon.tip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  current_ = icon;
  ask_for_menu(std::nullopt);
}

void Tray::remove(Hwnd window, uint32_t id) {
  if (!current_ || current_->window != window || current_->id != id) return;
  current_.reset();
  if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

void Tray::ask_for_menu(std::optional<uint32_t> pick) {
  if (!current_) return;
  {
    std::lock_guard guard(request_lock_);
    menu_wanted_ = true;
    if (pick) pick_ = pick;
  }
  post_message(current_->window, current_->callback_message, current_->id, kWmRButtonDown);
}

std::optional<uint32_t> Tray::track(const std::vector<MenuItem>& items) {
  std::optional<uint32_t> pick;
  {
    std::lock_guard guard(request_lock_);
    if (!menu_wanted_) return std::nullopt;
    menu_wanted_ = false;
    pick = std::exchange(pick_, std::nullopt);
  }
  rebuild_menu(items);
  if (pick) {
    // What the pick did may change the menu without a change of the icon.
    ask_for_menu(std::nullopt);
  }
  return pick.value_or(0);
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
  const auto command = static_cast<uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kCommandKey)));
  static_cast<Tray*>(self)->ask_for_menu(command);
}

GtkWidget* Tray::build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items));
        break;
      case MenuItem::Kind::Command:
        if (item.checked) {
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
        } else {
          widget = gtk_menu_item_new_with_label(item.text.c_str());
        }
        g_object_set_data(G_OBJECT(widget), kCommandKey, GUINT_TO_POINTER(item.id));
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
        break;
    }
    // The panel can show an item only as enabled or greyed; "disabled" greys it too.
    if (item.kind != MenuItem::Kind::Separator) gtk_widget_set_sensitive(widget, !(item.disabled || item.grayed));
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

void Tray::rebuild_menu(const std::vector<MenuItem>& items) {
  if (!on_main_thread()) {
    run_on_main([this, items] { rebuild_menu(items); });
    return;
  }
  if (indicator_ == nullptr) return;
  GtkWidget* menu = build_menu(items);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The menu also depends on things that change without a change of the icon (the phone's web
  // configuration): when a panel is about to open it, the program is asked for it again, and the
  // panel takes the new layout while the menu is open.
  DbusmenuServer* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server == nullptr) return;
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  if (root != nullptr) {
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_about_to_show), this);
    g_object_unref(root);
  }
  g_object_unref(server);
}

gboolean Tray::on_about_to_show(DbusmenuMenuitem*, gpointer self) {
  static_cast<Tray*>(self)->ask_for_menu(std::nullopt);
  return TRUE;  // the layout will change
}

}  // namespace platform::ui::desktop
