#pragma once
// The headless UI backend's control channel: a local socket through which a test or a person plays
// the user and the operating system. While it runs, message boxes, popup menus (without a chooser
// set) and modal dialogs wait for their answer from the channel instead of answering at once.
//
// The channel runs when the environment variable ZELTO_UI_CONTROL names a socket path (consulted
// once, at the first call of control_channel_enabled, set_event_window, message_box,
// track_popup_menu, tray_add/modify or run_modal_dialog) or after start_control_channel. The socket
// is a Unix stream socket of mode 0600 made by the program; a stale socket left at the path is
// replaced. One thread serves every connection.
//
// Protocol: one command per line (LF, a CR before it is ignored), one reply line per command:
// "ok", "ok <value>" or "error <text>". Numbers are decimal or 0x hexadecimal.
//
//   OS events, posted to the event window (set_event_window; "error no event window" without):
//     lock | unlock        WM_WTSSESSION_CHANGE, wparam 7 (WTS_SESSION_LOCK) / 8 (UNLOCK)
//     suspend | resume     WM_POWERBROADCAST, wparam 4 (PBT_APMSUSPEND) / 18 (PBT_APMRESUMEAUTOMATIC)
//     power N              WM_POWERBROADCAST, wparam N
//     queryendsession      WM_QUERYENDSESSION
//     endsession           WM_ENDSESSION, wparam 1
//     close                WM_CLOSE
//     taskbarcreated       the message registered as "TaskbarCreated"
//     settingchange        WM_WININICHANGE
//     post MSG WPARAM LPARAM   any message
//   Mouse on the notification-area icon (the last tray_add/tray_modify record; "error no tray
//   icon" after its tray_delete or before any): its callback message to its window, wparam = the
//   icon's id, lparam = WM_RBUTTONDOWN / WM_LBUTTONDOWN:
//     rightclick | leftclick
//   Answers:
//     answer yes|no|ok     answers the oldest unanswered message box ("error no box" when none;
//                          "error box takes ..." when the word does not fit its buttons)
//     pick ID | pick TEXT  chooses in the newest open menu by id, or by the item text as given to
//                          the menu; replies "ok <id>" ("error no menu", "error no such item",
//                          "error item cannot be chosen": the menu stays open)
//     dismiss              closes the newest open menu with nothing chosen
//   Dialogs, for the innermost open modal dialog ("error no dialog" when none). The reply comes when
//   the input is queued; the dialog sees it on the main thread soon after (see "state"):
//     dialog text CONTROL TEXT...   the control's text becomes TEXT (the rest of the line)
//     dialog check CONTROL 0|1      the check box is cleared / checked
//     dialog press CONTROL          the button is pressed
//   Tests:
//     state                "ok " and one line of JSON: {"boxes":[...],"menus":[...],"dialogs":[...],
//                          "event_window":"N"}: unanswered boxes, open menus (with their items)
//                          and open dialogs (with their fields as last described)
//
// Every command is traced as {"event":"control","command":...,"reply":...}.
//
// When the channel stops, every waiting box takes its default answer (OK, or No), every open menu
// is dismissed and every open dialog ends with code 2 (cancel): nothing waits for a channel that is
// gone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/message_queue.h"
#include "platform/ui/modal_dialog.h"
#include "platform/ui/ui.h"

namespace platform::ui {

// Starts the channel on `path`. False (nothing started) when it already runs, the path is taken by
// something that is not a socket, or the socket cannot be made.
bool start_control_channel(const std::string& path);
// Stops the serving thread (joins it), removes the socket and releases every waiter (see above).
// Does nothing when the channel does not run.
void stop_control_channel();
// Whether the channel runs (starting it from ZELTO_UI_CONTROL on the first call).
bool control_channel_enabled();
// Names the window that OS events are posted to (0: none).
void set_event_window(Hwnd window);

// ---- For the UI backend itself (ui.cpp, modal_dialog.cpp) ----
namespace backend {

// Opens a box or a menu waiting for its answer and returns its id. `members_json` describes it for
// "state" (JSON members, each preceded by a comma). When the channel does not run, the item is
// answered at once with its default (a box: OK or No; a menu: 0).
int open_box(bool yes_no, std::string members_json);
int open_menu(std::vector<MenuItem> items, std::string members_json);
// Waits for the answer of an open box or menu and forgets it. On the main thread this runs a nested
// message loop meanwhile; a WM_QUIT taken there is posted again and `if_quit` is returned.
int wait_answer(int id, int if_quit);

// Dialogs: registered while run_modal_dialog runs one.
int open_dialog(std::string name, Hwnd window, std::string fields_json);
// The dialog input with sequence number `seq` (the wparam of its kDialogInput message), taken from
// the table of pending input; nothing when it is gone.
std::optional<DialogEvent> take_dialog_event(int id, uintptr_t seq);
void update_dialog_fields(int id, std::string fields_json);
// True once the channel stopped under the dialog.
bool dialog_abandoned(int id);
void close_dialog(int id);
// The message posted to a dialog window for each queued input (wparam: sequence number) and to
// wake its loop.
constexpr uint32_t kDialogInput = kWmUser;

// One command as the channel runs a line read from its socket (traced the same way): its reply
// line without the line end. For feeding commands without a socket (fuzzing).
std::string run_control_command(std::string_view line);

// The icon that "rightclick"/"leftclick" act on.
void note_tray_icon(const TrayIcon& icon);
void forget_tray_icon(Hwnd window, uint32_t id);

}  // namespace backend

}  // namespace platform::ui
