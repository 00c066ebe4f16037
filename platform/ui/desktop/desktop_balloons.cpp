#include "platform/ui/desktop/desktop_balloons.h"

#include <utility>

#include "platform/ui/desktop/desktop_icons.h"

namespace platform::ui::desktop {

Balloons::Balloons(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}

Balloons::~Balloons() {
  if (shown_ != nullptr) g_object_unref(shown_);
}

void Balloons::follow(const TrayIcon& icon) {
  if (icon.balloon_text.empty()) {
    if (shown_ != nullptr) notify_notification_close(shown_, nullptr);
    return;
  }
  // A file the server can open; a bare name when the pictures could not be written.
  const std::string picture =
      icon_dir_.empty() ? icon_name(icon.balloon_icon) : icon_dir_ + "/" + icon_name(icon.balloon_icon) + ".svg";
  if (shown_ == nullptr) {
    shown_ = notify_notification_new(icon.balloon_title.c_str(), icon.balloon_text.c_str(), picture.c_str());
  } else {
    notify_notification_update(shown_, icon.balloon_title.c_str(), icon.balloon_text.c_str(), picture.c_str());
  }
  notify_notification_set_timeout(shown_, static_cast<gint>(icon.balloon_timeout_ms));
  // A server that is missing or refuses costs the balloon only, as a hidden notification area does.
  notify_notification_show(shown_, nullptr);
}

}  // namespace platform::ui::desktop
