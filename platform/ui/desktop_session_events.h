#pragma once
// The desktop session's events from logind on the system bus, as the messages Windows sends a
// program's window: sleep and resume (WM_POWERBROADCAST), the session's lock and unlock
// (WM_WTSSESSION_CHANGE) and shutdown or log-off (WM_QUERYENDSESSION, then WM_ENDSESSION). They
// go to the event window (ui_control.h, set_event_window), as the control channel's do.
//
// While the program runs it holds a logind delay inhibitor for sleep and shutdown, so that its
// window procedure handles the suspend or the end of the session before the machine goes on; the
// inhibitor is let go once the window procedure has handled that message, and taken again on
// resume.
//
// The session is XDG_SESSION_ID's, else the one logind finds for this process.
#include "platform/os/win_types.h"

namespace platform::ui {

// Starts the watching thread, once per process. Without a system bus or logind: one trace line
// ("session_events", reason) and nothing else.
void start_session_events();
// Stops the watching thread: its wait ends at once (its stop event is in the same poll as the
// bus), it lets the inhibitor go and closes its connection; joined for at most `bound_ms` of
// program time, then left to the process end. True when it ended in time, or never ran.
bool stop_session_events(Dword bound_ms);

}  // namespace platform::ui
