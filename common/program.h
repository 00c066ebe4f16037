#pragma once
// The program: whether it keeps running and how it ends, the table of its worker threads, and what
// the desktop reports to it. The shell's entry and supervisor and the shell's main window set it;
// the session and its threads read it and end it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/event.h"
#include "platform/os/event_names.h"
#include "platform/os/thread.h"
#include "platform/os/win_types.h"

namespace zelto::common {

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

class Program;

// What the modules above this one do when the program stops. Their owner installs it on the
// program (set_stop_reactions): the program cannot reach the session itself.
class StopReactions {
 public:
  virtual ~StopReactions() = default;
  // Ends the session's blocked read or wait on its control link. Returns 0 or the kick's error.
  virtual int kick_session() = 0;
  // Releases a session of `owner`, the program that stops, that waits for the user. False when
  // the means to release it cannot be had.
  virtual bool release_waiting_session(Program& owner) = 0;
};

// What a stop wakes.
enum class StopWakes {
  // Every wait: those that include app_stopping_event() and, through the installed reactions,
  // the session's.
  All,
  // Only the waits that include app_stopping_event(): for the session thread itself, which ends
  // its session next and needs no waking (its link keeps its last exchange).
  WaitsOnly,
};

// What a stop's reactions reported, for the stopper to log in its own words.
struct StopResult {
  int kick_error = 0;    // the session's control link could not be kicked (0: kicked, or not asked)
  bool released = true;  // false: the waiting session could not be released
};

class Program {
 public:
  Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The one way to end the program: clears app_running, sets app_stopping_event() (which every
  // long-lived wait includes), then, for StopWakes::All, runs the installed reactions. Each call
  // runs them again: a later stopper may find a session an earlier one could not reach yet.
  StopResult stop(StopWakes wakes = StopWakes::All);
  // Waits `ms` of program time, or less when the program stops: a pause between tries that a
  // stop ends at once. True when the program stops (or had stopped).
  bool pause(platform::Dword ms) const;
  // A termination signal: raise_signal_exit, then stop.
  StopResult stop_on_signal();
  // The reactions a stop runs (nullptr: none); `r` must outlive its installation.
  void set_stop_reactions(StopReactions* r) { reactions_.store(r); }
  // Manual-reset, unnamed: set once app_running has been cleared.
  const platform::Event& app_stopping_event() const { return app_stopping_; }
  // The events the program's threads and windows meet by name (the manual-pair event, the
  // shutdown event, the suspend hold): each user creates its own handle of the one object, as
  // long as some handle lives. A program a test makes has names of its own.
  platform::EventNames& event_names() { return event_names_; }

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
  // Keep-running flag of the session loop; cleared through stop.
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
  std::atomic<StopReactions*> reactions_{nullptr};
  platform::EventNames event_names_;
};

// The installed program, or while none is installed the one that lives as long as the process
// (the real program uses that one: threads left to the process end still find it).
Program& program();
// Makes `p` the program (nullptr: the process-long one again); `p` must outlive its installation
// and every thread that reads it.
void install_program(Program* p);
Program* installed_program();

}  // namespace zelto::common
