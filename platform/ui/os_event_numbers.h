#pragma once
// The operating system's numbers in the messages that stand for its events (session changes,
// power, end of session, mouse on the tray icon), wherever they come from: the control channel
// or the desktop.
#include <cstdint>

namespace platform::ui {

// WM_WTSSESSION_CHANGE's wparam.
constexpr uintptr_t kWtsSessionLock = 7;
constexpr uintptr_t kWtsSessionUnlock = 8;
// WM_POWERBROADCAST's wparam.
constexpr uintptr_t kPbtApmSuspend = 4;
constexpr uintptr_t kPbtApmResumeAutomatic = 18;
// WM_ENDSESSION's wparam: the session does end.
constexpr uintptr_t kEndSessionEnding = 1;
// The mouse message a tray icon's callback carries in its lparam.
constexpr intptr_t kWmLButtonDown = 0x0201;
constexpr intptr_t kWmRButtonDown = 0x0204;

}  // namespace platform::ui
