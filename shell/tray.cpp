/*
 * Keeps the notification icon's record and hands it to the UI backend. Every change runs through
 * Tray::change_record, so the edit and the backend call that must see it happen under the one tray
 * lock. to_backend turns the ANSI record into the backend's form, with texts converted from code
 * page 1252 to UTF-8. init_tray must run first: it fills the record that later update, balloon,
 * re-add and remove calls only modify. The menu side reads the run's state into TrayMenuInputs,
 * builds the items, converts them and posts the choice back to the main window.
 */
#include "shell/tray.h"

#include <array>
#include <cstring>

#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "shell/menu_ids.h"
#include "shell/shell_context.h"
#include "shell/shell_namespace.h"
#include "shell/tray_texts.h"
#include "shell/ui_text.h"
#include "softdev/soft_device.h"

namespace zelto::shell {

namespace {

// init_tray registers this name; handle_main_window_message compares against the number it yields
// to spot a restarted taskbar, since that number is only known at run time.
constexpr const char* kTaskbarCreated = "TaskbarCreated";

// Status line by Soft_device_state 0..9.
constexpr std::array<const char*, ZELTO_MODE + 1> kStatusByState = {
    kStatusDisconnected,  // NOT_INITIALIZED
    kStatusNotPaired,     // UNPAIRED
    kStatusNotPaired,     // WAITING_FOR_CONNECTION
    kStatusDisconnected,  // PAIRING_IN_PROGRESS
    kStatusPaired,        // ENUMERATING
    kStatusPaired,        // ENUMERATING_COMPLETED
    kStatusPaired,        // SIGNOUT_IN_PROGRESS
    kStatusPaired,        // SIGNOUT
    kStatusPaired,        // PAIRED
    kStatusZeltoMode,     // ZELTO_MODE
};

// Copies at most size - 1 characters and always ends with a zero, as the fixed ANSI fields hold.
template <std::size_t N>
void copy_cut(char (&field)[N], const char* text) {
  if (text == nullptr) text = "";
  // strnlen reads at most N - 1 characters, so a longer text is cut there: a 200-character tip
  // becomes 127 characters in the 128-byte szTip, with the zero at index 127.
  const std::size_t len = strnlen(text, N - 1);
  std::memcpy(field, text, len);
  field[len] = '\0';
}

// The record as the backend takes it; called inside Tray::change_record.
platform::ui::TrayIcon to_backend(const NotifyIconData& data) {
  // Only the window, id, message, icons, timeout and the three texts are carried over; the texts
  // become UTF-8 here, so the record itself stays ANSI.
  platform::ui::TrayIcon icon;
  icon.window = data.hWnd;
  icon.id = data.uID;
  icon.callback_message = data.uCallbackMessage;
  icon.icon = data.hIcon;
  icon.tip = cp1252_to_utf8(data.szTip);
  icon.balloon_text = cp1252_to_utf8(data.szInfo);
  icon.balloon_title = cp1252_to_utf8(data.szInfoTitle);
  icon.balloon_icon = data.hBalloonIcon;
  icon.balloon_timeout_ms = data.uTimeout;
  return icon;
}

void to_utf8(std::vector<platform::ui::MenuItem>& items) {
  for (platform::ui::MenuItem& item : items) {
    item.text = cp1252_to_utf8(item.text);
    to_utf8(item.items);
  }
}

}  // namespace

void init_tray(Tray& tray, const Settings& config, platform::Hwnd main_window) {
  tray.change_record([&](NotifyIconData& nid) {
    nid = NotifyIconData{};
    nid.cbSize = kNotifyIconDataSize;
    nid.hWnd = main_window;
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO | NIF_GUID;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = IDI_TRAY_NOT_PAIRED;
    copy_cut(nid.szTip, kTipNotPaired);
    nid.uTimeout = kTrayBalloonTimeoutMs;
    nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    nid.hBalloonIcon = IDI_TRAY_PAIRED;
  });
  tray.taskbar_created_msg.store(platform::ui::register_window_message(kTaskbarCreated));
  // The record and the message number are set up even when the icon is disabled; only the balloon
  // title and the add are skipped.
  if (config.NOTIFY_ICON_EN == 0) return;
  tray.change_record([&](NotifyIconData& nid) {
    copy_cut(nid.szInfoTitle, kTrayTitle);
    platform::ui::tray_add(to_backend(nid));
  });
}

void update_tray(Tray& tray, const Settings& config, int icon, const char* tip, const char* balloon) {
  tray.change_record([&](NotifyIconData& nid) {
    nid.hIcon = icon;
    copy_cut(nid.szTip, tip);
    // With balloons disabled szInfo keeps its earlier contents, and only the icon and tooltip
    // change.
    if (config.NOTIFY_MSG_EN != 0) copy_cut(nid.szInfo, balloon);
    platform::ui::tray_modify(to_backend(nid));  // a failure is not reported
  });
}

void show_tray_balloon(Tray& tray, const Settings& config, const char* text) {
  if (config.NOTIFY_MSG_EN == 0) return;
  tray.change_record([&](NotifyIconData& nid) {
    copy_cut(nid.szInfo, text);
    platform::ui::tray_modify(to_backend(nid));
  });
}

void recreate_tray_icon(Tray& tray, const Settings& config) {
  if (config.NOTIFY_ICON_EN == 0) return;
  tray.change_record([&](NotifyIconData& nid) {
    // Because the record itself is cleared, later modifies also carry no balloon until a new text
    // is set.
    nid.szInfo[0] = '\0';  // an old balloon is not shown again on the new taskbar
    platform::ui::tray_add(to_backend(nid));
  });
}

void readd_tray_icon(Tray& tray, const Settings& config) {
  if (config.NOTIFY_ICON_EN == 0) return;
  tray.change_record([&](NotifyIconData& nid) { platform::ui::tray_add(to_backend(nid)); });
}

void remove_tray_icon(Tray& tray) {
  tray.change_record([&](NotifyIconData& nid) { platform::ui::tray_delete(nid.hWnd, nid.uID); });
}

const char* tray_status_text(int state) {
  if (state < 0 || state >= static_cast<int>(kStatusByState.size())) return "";
  return kStatusByState[static_cast<std::size_t>(state)];
}

std::vector<platform::ui::MenuItem> tray_menu_items(const TrayMenuInputs& in) {
  using platform::ui::MenuItem;
  std::vector<MenuItem> items;
  items.push_back(MenuItem::command(IDM_TRAY_ABOUT, kMenuAbout));
  // These comparisons rely on the state numbers running in the order kStatusByState lists. States
  // up to PAIRING_IN_PROGRESS offer pairing, ENUMERATING shows an inert line,
  // ENUMERATING_COMPLETED onward shows the paired part, and NOT_INITIALIZED gets only About and
  // Exit.
  if (in.state >= UNPAIRED && in.state <= PAIRING_IN_PROGRESS) {
    items.push_back(MenuItem::command(IDM_TRAY_PAIR, kMenuPair));
  }
  // Command id 0: choosing it posts nothing, since ShowTrayMenu ignores a zero result.
  if (in.state == ENUMERATING) items.push_back(MenuItem::command(0, kMenuPairing));
  if (in.state >= ENUMERATING_COMPLETED) {
    if (in.pair_mode == PAIR_MODE_MANUAL) items.push_back(MenuItem::command(IDM_TRAY_UNPAIR, kMenuUnpair));
    MenuItem web = MenuItem::command(IDM_TRAY_WEB_UI, kMenuWebUi);
    web.disabled = in.web_config_received == 0;
    items.push_back(web);
    MenuItem address = MenuItem::command(0, in.phone_ip_text);
    address.disabled = true;
    address.grayed = true;
    items.push_back(MenuItem::submenu(
        kMenuStatus, {MenuItem::command(0, tray_status_text(in.state)), MenuItem::separator(), address}));
  }
  if (in.show_exit != 0) {
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::command(IDM_TRAY_EXIT, kMenuExit));
  }
  return items;
}

TrayMenuInputs tray_menu_inputs(const ShellContext& ctx) {
  TrayMenuInputs in;
  // Each field is a separate atomic load, so the inputs can mix values from just before and just
  // after a change on another thread.
  in.state = ctx.device.Soft_device_state.load();
  in.pair_mode = ctx.pairing.pair_mode.load();
  in.web_config_received = ctx.pairing.web_config_received.load();
  in.show_exit = ctx.run.settings.SHOW_EXIT;
  in.phone_ip_text = ctx.pairing.phone_ip_text();
  return in;
}

void ShowTrayMenu(const ShellContext& ctx, platform::Hwnd main_window) {
  std::vector<platform::ui::MenuItem> items = tray_menu_items(tray_menu_inputs(ctx));
  to_utf8(items);
  // The backend brings the window to the foreground first, so that a click elsewhere closes the
  // menu.
  const uint32_t chosen = platform::ui::track_popup_menu(main_window, items);
  // Posting rather than handling here means the command reaches handle_main_window_message as an
  // ordinary WM_COMMAND once the menu has closed; 0 means nothing was chosen.
  if (chosen != 0) platform::post_message(main_window, platform::kWmCommand, chosen, 0);
}

}  // namespace zelto::shell
