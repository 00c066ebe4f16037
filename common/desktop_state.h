#pragma once
// What the desktop reports to the program, as the shell's main window learns it: the session's
// lock, a suspend, and the user's Exit and Unpair choices. The shell writes them; the session
// reads them (and takes an Unpair request back when it starts).
#include <atomic>

// 1 while the Windows session is locked.
extern std::atomic<int> pc_lock_status;
// 1 between a suspend and the automatic resume.
extern std::atomic<int> suspend_state;
// 1 once the user confirmed Exit.
extern std::atomic<int> exit_requested;
// 1 once the user confirmed Unpair; the session clears it at its start.
extern std::atomic<int> unpair_requested;
