#pragma once
// The program: whether it keeps running and how it ends, the table of its worker threads, and what
// the desktop reports to it. The shell's entry and supervisor and the shell's main window set it;
// the session and its threads read it and end it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "platform/os/win_types.h"

// Thread table slots.
enum ThreadSlot : std::size_t {
  kSlotRender = 0,
  kSlotCapture = 1,
  kSlotInterruptEp = 2,
  kSlotDiscovery = 3,
  kSlotKeepAlive = 4,
  kSlotLinkSoftDevice = 5,
  kSlotUnassigned = 6,
  kSlotDebugConsole = 7,
  kSlotReceive = 8,
  kSlotVdiSession = 9,
  kThreadSlots = 10,
};
// How long a stopper waits for a thread it asked to end before leaving it to the process end.
inline constexpr platform::Dword kThreadJoinBoundMs = 3000;

// The event by which the user (a pairing dialog, a session change) releases a waiting session.
inline constexpr const char* kManualPairEventName = "Local\\CORVALA_ZELTO_MANUAL_PAIR_EVENT";

class Program {
 public:
  Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Clears app_running and wakes whatever waits for the program to stop.
  void clear_app_running();
  // Manual-reset, unnamed: set once app_running has been cleared.
  const platform::Event& app_stopping_event() const { return app_stopping_; }

  // Stores signal_exit = 1 and sets signal_exit_event, in that order: a thread the event wakes
  // finds the flag already up.
  void raise_signal_exit();
  // Stores signal_exit = 0 and resets signal_exit_event: the signal has been handled (or a new
  // session starts clean).
  void clear_signal_exit();
  // Manual-reset, unnamed: set while signal_exit is 1, so a wait can include the signal.
  const platform::Event& signal_exit_event() const { return signal_exit_event_; }

  // 1 after a termination signal; the USB/IP link loop leaves its loop when it sees it. Raised and
  // cleared through the members above, which keep signal_exit_event in step.
  std::atomic<int> signal_exit{0};
  // Keep-running flag of the session loop; cleared through clear_app_running.
  std::atomic<uint16_t> app_running{1};
  // 1 when the Citrix library was loaded at start-up.
  std::atomic<int> wfapi_present{0};
  // Always 0 on Linux: read by the pacing timer.
  std::atomic<int> is_win7{0};
  // The exit code a fatal failure asks for (0: none).
  std::atomic<int> fatal_exit_code{0};
  platform::ThreadTable<kThreadSlots> thread_handles;

  // What the desktop reports, as the shell's main window learns it.
  // 1 while the Windows session is locked.
  std::atomic<int> pc_lock_status{0};
  // 1 between a suspend and the automatic resume.
  std::atomic<int> suspend_state{0};
  // 1 once the user confirmed Exit.
  std::atomic<int> exit_requested{0};
  // 1 once the user confirmed Unpair; the session clears it at its start.
  std::atomic<int> unpair_requested{0};

 private:
  const platform::Event app_stopping_;
  const platform::Event signal_exit_event_;
};

// The installed program, or while none is installed the one that lives as long as the process
// (the real program uses that one: threads left to the process end still find it).
Program& program();
// Makes `p` the program (nullptr: the process-long one again); `p` must outlive its installation
// and every thread that reads it.
void install_program(Program* p);
Program* installed_program();

// The same calls on the program, under the names the rest of the code knows them by.
inline void clear_app_running() { program().clear_app_running(); }
inline const platform::Event& app_stopping_event() { return program().app_stopping_event(); }
