#pragma once
// The user interface seen from the program: message boxes, the notification-area icon and its popup
// menu; dialogs later. The headless backend records every change in a trace file (one JSON object
// per line), whose path is the environment variable ZELTO_UI_TRACE or
// "<user runtime dir>/ui-<uid>.trace". All texts handed to this interface are UTF-8.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/message_queue.h"

namespace platform::ui {

enum class Icon { None, Information, Warning, Error, Question };
enum class Buttons { Ok, YesNo };

// Box answers (IDOK, IDYES, IDNO).
constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// MessageBox without owner: blocks the calling thread until answered. Without the control channel
// (platform/ui/ui_control.h) the headless backend answers OK boxes at once and Yes/No questions with
// No. With it, the box (traced with its "id") waits for an "answer": on the main thread in a nested
// message loop, so that the window procedure runs meanwhile as under a Windows modal box (a WM_QUIT
// taken there is posted again and the box returns OK or No); on other threads by blocking. Traced
// as "box" when shown and, with the channel, "box_close" (id, result) when it returns.
int message_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons);

// Appends one event to the trace: {"event":"<event>","<k>":"<v>",...}.
void trace(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields);
// The same with values that are JSON texts already (objects, arrays, quoted strings).
void trace_json(std::string_view event, const std::vector<std::pair<std::string, std::string>>& members);
// `text` as a JSON string literal. Bytes from 0x80 up are copied unchanged.
std::string json_string(std::string_view text);

// The trace file's path.
std::string trace_path();

// ---- Notification-area icon (Shell_NotifyIcon) ----

// One icon as the program describes it. Icons are named by resource number; the backend maps them
// to pictures. A non-empty balloon text shows a balloon (with its title and icon) when the record is
// added or modified; a modification with an empty balloon text takes a shown balloon away.
struct TrayIcon {
  Hwnd window = 0;  // receives callback_message for mouse actions on the icon
  uint32_t id = 0;  // the program's number for this icon
  uint32_t callback_message = 0;
  int icon = 0;     // resource number of the icon shown
  std::string tip;  // tooltip
  std::string balloon_text;
  std::string balloon_title;
  int balloon_icon = 0;  // resource number of the balloon's large icon
  uint32_t balloon_timeout_ms = 0;
};

// NIM_ADD, NIM_MODIFY, NIM_DELETE. The backend keeps which icons (window, id) exist: an add always
// succeeds (adding an icon again replaces it); a modification or deletion of an icon that was not
// added, or was deleted since, fails and changes nothing, shows no balloon and gives the control
// channel nothing to click. Each call is traced ("tray_add", "tray_modify", "tray_delete", or
// "tray_modify_failed" / "tray_delete_failed" when refused; a shown balloon also as "balloon").
bool tray_add(const TrayIcon& icon);
bool tray_modify(const TrayIcon& icon);
bool tray_delete(Hwnd window, uint32_t id);

// RegisterWindowMessage: the same number (0xC000 to 0xFFFF) for the same name during the process;
// 0 when the range is used up.
uint32_t register_window_message(std::string_view name);

// ---- Popup menu (CreatePopupMenu, AppendMenu, TrackPopupMenu) ----

struct MenuItem {
  enum class Kind { Command, Separator, Submenu };
  Kind kind = Kind::Command;
  uint32_t id = 0;  // reported when chosen; 0: the item carries no command
  std::string text;
  bool disabled = false;  // cannot be chosen; drawn normally
  bool grayed = false;    // cannot be chosen; drawn grey
  bool checked = false;
  std::vector<MenuItem> items;  // a submenu's items

  static MenuItem command(uint32_t id, std::string text) {
    MenuItem item;
    item.id = id;
    item.text = std::move(text);
    return item;
  }
  static MenuItem separator() {
    MenuItem item;
    item.kind = Kind::Separator;
    return item;
  }
  static MenuItem submenu(std::string text, std::vector<MenuItem> items) {
    MenuItem item;
    item.kind = Kind::Submenu;
    item.text = std::move(text);
    item.items = std::move(items);
    return item;
  }
  bool operator==(const MenuItem&) const = default;
};

// Whoever picks from a shown menu: given the items, the id of the item chosen, or 0 when the menu
// is dismissed.
using MenuChooser = std::function<uint32_t(const std::vector<MenuItem>& items)>;

// Replaces the chooser of the headless backend; an empty function restores the default, which
// dismisses every menu.
void set_menu_chooser(MenuChooser chooser);

// Shows the menu at the pointer for `owner` (brought to the foreground first) and blocks until the
// user chooses or dismisses it. The result is the chosen item's id; 0 when nothing was chosen or
// the choice names no item that can be chosen (disabled, grayed, separator, submenu, id 0). The
// headless backend records the call as "menu" with the items and the result. A chooser that is
// set always decides; otherwise, with the control channel running, the menu (traced first as
// "menu_open" with its id) waits for "pick" or "dismiss", like a message box does.
uint32_t track_popup_menu(Hwnd owner, const std::vector<MenuItem>& items);

// Whether a user could choose the command `id` from these items: an enabled command with a
// non-zero id, inside enabled submenus only.
bool can_choose(const std::vector<MenuItem>& items, uint32_t id);

}  // namespace platform::ui
