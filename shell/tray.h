#pragma once
// The notification-area icon: its record, the one lock under which every thread changes it, its
// set-up, re-adding and removal, and the right-click menu. Texts are code page 1252; they become
// UTF-8 only when handed to the UI backend.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/ui.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

struct ShellContext;

// Icon resources.
inline constexpr int IDI_TRAY_PAIRED = 133;  // also the balloon icon and the window class icon
inline constexpr int IDI_TRAY_ZELTO_MODE = 134;
inline constexpr int IDI_TRAY_NOT_PAIRED = 135;

// The notification-icon record in its ANSI layout (508 bytes on Windows).
inline constexpr uint32_t kNotifyIconDataSize = 508;
inline constexpr uint32_t kTrayIconId = 1;
inline constexpr std::size_t kTrayTipChars = 128;  // including the terminating zero
inline constexpr std::size_t kTrayInfoChars = 256;
inline constexpr std::size_t kTrayInfoTitleChars = 64;
inline constexpr uint32_t kTrayBalloonTimeoutMs = 10000;
inline constexpr std::size_t kGuidBytes = 16;

// uFlags.
inline constexpr uint32_t NIF_MESSAGE = 0x01;
inline constexpr uint32_t NIF_ICON = 0x02;
inline constexpr uint32_t NIF_TIP = 0x04;
inline constexpr uint32_t NIF_INFO = 0x10;
inline constexpr uint32_t NIF_GUID = 0x20;
// dwInfoFlags.
inline constexpr uint32_t NIIF_USER = 0x04;
inline constexpr uint32_t NIIF_LARGE_ICON = 0x20;

struct NotifyIconData {
  uint32_t cbSize;
  platform::Hwnd hWnd;
  uint32_t uID;
  uint32_t uFlags;
  uint32_t uCallbackMessage;
  int hIcon;  // icon resource number; 0: none
  char szTip[kTrayTipChars];
  uint32_t dwState;
  uint32_t dwStateMask;
  char szInfo[kTrayInfoChars];
  uint32_t uTimeout;
  char szInfoTitle[kTrayInfoTitleChars];
  uint32_t dwInfoFlags;
  uint8_t guidItem[kGuidBytes];
  int hBalloonIcon;
};

// The icon's record and the lock every thread changes it under.
class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // A copy of the record as it is now.
  NotifyIconData record() const {
    std::lock_guard<std::mutex> guard(tray_lock);
    return nid;
  }
  // Runs `change` on the record under tray_lock; a backend call that must see the change
  // happens inside it.
  template <typename F>
  void change_record(F&& change) {
    std::lock_guard<std::mutex> guard(tray_lock);
    change(nid);
  }

  // The number registered for "TaskbarCreated"; 0 before init_tray.
  std::atomic<uint32_t> taskbar_created_msg{0};

 private:
  NotifyIconData nid{};
  // Held only for copies into nid and the one backend call that follows them.
  mutable std::mutex tray_lock;
};

// Each call below changes `tray` as the settings `config` (NOTIFY_ICON_EN, NOTIFY_MSG_EN) say.

// Set-up within InitInstance, once the main window exists: fills nid, registers "TaskbarCreated"
// and, when NOTIFY_ICON_EN is set, adds the icon.
void init_tray(Tray& tray, const Settings& config, platform::Hwnd main_window);

// Icon, tooltip (cut to 127 characters) and, when NOTIFY_MSG_EN is set, balloon (cut to 255; ""
// removes a shown balloon) as one change; from any thread. A null text counts as empty.
void update_tray(Tray& tray, const Settings& config, int icon, const char* tip, const char* balloon);

// Shows a balloon text on the tray icon (only when NOTIFY_MSG_EN is set); icon and tooltip stay.
void show_tray_balloon(Tray& tray, const Settings& config, const char* text);

// After "TaskbarCreated" (a restarted taskbar): adds the icon again as it is, without a balloon.
// Does nothing when NOTIFY_ICON_EN is 0.
void recreate_tray_icon(Tray& tray, const Settings& config);
// After WM_WININICHANGE: adds the icon again as it is, balloon included. Does nothing when
// NOTIFY_ICON_EN is 0.
void readd_tray_icon(Tray& tray, const Settings& config);
// WM_DESTROY.
void remove_tray_icon(Tray& tray);

// What the menu depends on, read by ShowTrayMenu without a lock.
struct TrayMenuInputs {
  int state = 0;      // Soft_device_state
  int pair_mode = 0;  // PAIR_MODE_*
  int web_config_received = 0;
  uint32_t show_exit = 0;  // SHOW_EXIT
  std::string phone_ip_text;
};

// The status line of the "Zelto Status" submenu for a session state ("" outside 0..9).
const char* tray_status_text(int state);
// The menu's items for these inputs, texts in code page 1252.
std::vector<platform::ui::MenuItem> tray_menu_items(const TrayMenuInputs& in);

// The menu's inputs as the run's session, device and settings have them now.
TrayMenuInputs tray_menu_inputs(const ShellContext& ctx);

// Right click on the icon: shows the menu for the current state and posts the chosen command to
// `main_window` as WM_COMMAND.
void ShowTrayMenu(const ShellContext& ctx, platform::Hwnd main_window);

}  // namespace zelto::shell
