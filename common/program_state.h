#pragma once
// Whether the program keeps running and how it ends, and the table of its worker threads: set by
// the shell's entry and supervisor, read and ended by the session and its threads.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "platform/os/win_types.h"

// 1 after a termination signal; the USB/IP link loop leaves its loop when it sees it.
extern std::atomic<int> signal_exit;
// Keep-running flag of the session loop. Cleared through clear_app_running, which also wakes
// whatever waits for the program to stop.
extern std::atomic<uint16_t> app_running;
void clear_app_running();
// Manual-reset, unnamed: set once app_running has been cleared.
const platform::Event& app_stopping_event();
// 1 when the Citrix library was loaded at start-up.
extern std::atomic<int> wfapi_present;
// Always 0 on Linux: read by the pacing timer.
extern std::atomic<int> is_win7;
// The exit code a fatal failure asks for (0: none).
extern std::atomic<int> fatal_exit_code;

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
extern platform::ThreadTable<kThreadSlots> thread_handles;
// How long a stopper waits for a thread it asked to end before leaving it to the process end.
inline constexpr platform::Dword kThreadJoinBoundMs = 3000;

// The event by which the user (a pairing dialog, a session change) releases a waiting session.
inline constexpr const char* kManualPairEventName = "Local\\CORVALA_ZELTO_MANUAL_PAIR_EVENT";
