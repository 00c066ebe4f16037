#pragma once
// Tray balloons as desktop notifications (libnotify): the balloon's title, text and large icon.
// One notification stands for the icon's balloon, so a new balloon replaces a shown one and an
// empty balloon text takes it away, as the notification area does.
#include <libnotify/notify.h>

#include <string>

#include "platform/ui/ui.h"

namespace platform::ui::desktop {

class Balloons {
 public:
  explicit Balloons(std::string icon_dir);
  ~Balloons();
  Balloons(const Balloons&) = delete;
  Balloons& operator=(const Balloons&) = delete;

  // Main thread: the balloon part of an accepted icon record.
  void follow(const TrayIcon& icon);

 private:
  std::string icon_dir_;
  NotifyNotification* shown_ = nullptr;  // main thread only
};

}  // namespace platform::ui::desktop
