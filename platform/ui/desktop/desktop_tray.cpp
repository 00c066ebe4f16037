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
    // The indicator shows nothing without a menu; the program's items come with the first refresh.
    menu_ = gtk_menu_new();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    watch_about_to_show();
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
  update_menu(items);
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

namespace {

// What decides whether a widget can show an item: a widget of another kind is replaced, and so is
// one of another text, so that a panel never sees an item it knows turn into another command.
enum class Shape { Separator, Submenu, Check, Plain };

Shape shape_of(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return Shape::Separator;
    case MenuItem::Kind::Submenu:
      return Shape::Submenu;
    case MenuItem::Kind::Command:
      break;
  }
  return item.checked ? Shape::Check : Shape::Plain;
}

// The panel can show an item only as enabled or greyed; "disabled" greys it too.
bool sensitive(const MenuItem& item) { return !(item.disabled || item.grayed); }

}  // namespace

GtkWidget* Tray::new_item(const MenuItem& item) {
  GtkWidget* widget = nullptr;
  switch (shape_of(item)) {
    case Shape::Separator:
      widget = gtk_separator_menu_item_new();
      break;
    case Shape::Submenu:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), gtk_menu_new());
      update_shell(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))), {}, item.items);
      break;
    case Shape::Check:
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      break;
    case Shape::Plain:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      break;
  }
  if (item.kind == MenuItem::Kind::Command) g_object_set_data(G_OBJECT(widget), kCommandKey, GUINT_TO_POINTER(item.id));
  if (item.kind != MenuItem::Kind::Separator) gtk_widget_set_sensitive(widget, sensitive(item));
  gtk_widget_show(widget);
  return widget;
}

void Tray::update_item(GtkWidget* widget, const MenuItem& shown, const MenuItem& wanted) {
  if (wanted.kind == MenuItem::Kind::Separator) return;
  if (sensitive(wanted) != sensitive(shown)) gtk_widget_set_sensitive(widget, sensitive(wanted));
  if (wanted.kind == MenuItem::Kind::Submenu) {
    update_shell(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))), shown.items, wanted.items);
    return;
  }
  g_object_set_data(G_OBJECT(widget), kCommandKey, GUINT_TO_POINTER(wanted.id));
}

void Tray::update_shell(GtkMenuShell* shell, const std::vector<MenuItem>& shown, const std::vector<MenuItem>& wanted) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* child = children;
  size_t kept = 0;
  while (kept < wanted.size() && kept < shown.size() && child != nullptr &&
         shape_of(wanted[kept]) == shape_of(shown[kept]) && wanted[kept].text == shown[kept].text) {
    update_item(GTK_WIDGET(child->data), shown[kept], wanted[kept]);
    ++kept;
    child = child->next;
  }
  for (; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  for (size_t i = kept; i < wanted.size(); ++i) gtk_menu_shell_append(shell, new_item(wanted[i]));
}

void Tray::update_menu(const std::vector<MenuItem>& items) {
  if (!on_main_thread()) {
    run_on_main([this, items] { update_menu(items); });
    return;
  }
  // Unchanged items leave the exported menu alone: a panel sees no layout change at all.
  if (menu_ == nullptr || items == shown_) return;
  update_shell(GTK_MENU_SHELL(menu_), shown_, items);
  shown_ = items;
}

void Tray::watch_about_to_show() {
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
  // The menu also depends on things that change without a change of the icon (the phone's web
  // configuration): the program is asked for it again, and what differs reaches the open menu
  // as a change of its items. The panel opens it now, as it is.
  static_cast<Tray*>(self)->ask_for_menu(std::nullopt);
  return FALSE;  // no new layout to wait for
}

}  // namespace platform::ui::desktop
