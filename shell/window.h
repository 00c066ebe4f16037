#pragma once
// The hidden main window. It is never shown; it receives the tray icon's mouse messages, the tray
// menu's commands, the system's power, session-change, settings and end-of-session messages and
// the messages worker threads post when they need the user interface. Everything here runs on the
// main thread.
#include <atomic>
#include <cstdint>

#include "platform/ui/message_queue.h"
#include "shell/shell_context.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

inline constexpr const char* kMainWindowClass = "NorvexTrayWindow";
inline constexpr const char* kMainWindowTitle = "Norvex";

// Values of the session-change and power messages.
inline constexpr uintptr_t WTS_SESSION_LOCK = 7;
inline constexpr uintptr_t WTS_SESSION_UNLOCK = 8;
inline constexpr uintptr_t PBT_APMSUSPEND = 4;
inline constexpr uintptr_t PBT_APMRESUMEAUTOMATIC = 18;
// Mouse messages the tray icon reports in lParam.
inline constexpr intptr_t WM_CONTEXTMENU = 0x007B;
inline constexpr intptr_t WM_RBUTTONDOWN = 0x0204;

// How long logoff waits for the supervisor, and a suspend for the session to close its link.
inline constexpr uint32_t kQueryEndSessionWaitMs = 4000;
inline constexpr uint32_t kSuspendHoldMs = 5000;
inline constexpr const char* kQueryEndSessionWaitEventName = "Local\\CORVALA_ZELTO_QUERYENDSESSION_WAIT_EVENT";

void RegisterMainWindowClass();
// Creates the window and the tray icon for `ctx`, the run whose messages the window procedure
// handles from then on (`ctx` outlives the window); 1 on success, 0 on failure.
int InitInstance(const ShellContext& ctx);
// The window procedure the platform calls; it hands every message to the one below with the run
// InitInstance was given.
intptr_t WndProc(platform::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// What the main window does with one message, for the run `ctx`.
intptr_t handle_main_window_message(const ShellContext& ctx, platform::Hwnd hwnd, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);

}  // namespace zelto::shell
