#pragma once
// Program-wide values of Norvex's entry and supervisor.
#include <atomic>
#include <cstdint>

#include "platform/os/event.h"
#include "platform/os/instance_lock.h"
#include "platform/os/thread.h"

// 1 when the first argument is "enable-console".
extern std::atomic<int> console_mode;
// 1 after a termination signal; the USB/IP link loop leaves its loop when it sees it.
extern std::atomic<int> signal_exit;
// Keep-running flag of the session loop. Cleared through clear_app_running, which also wakes
// whatever waits for the program to stop.
extern std::atomic<uint16_t> app_running;
void clear_app_running();
// Manual-reset, unnamed: set once app_running has been cleared.
const platform::Event& app_stopping_event();
// 1 when the Citrix library was loaded at start-up, and the library.
extern std::atomic<int> wfapi_present;
extern void* wfapi_module;
// Always 0 on Linux: read by the pacing timer.
extern std::atomic<int> is_win7;
// Number of sessions started.
extern std::atomic<int32_t> session_seq;
// The exit code a fatal failure asks for (0: none).
extern std::atomic<int> fatal_exit_code;

// "Local\CORVALA_ZELTO_SHUTDOWN_EVENT", manual-reset.
extern platform::Event zelto_shutdown_event;
// "Global\CORVALA_ZELTO_APP".
extern platform::InstanceLock hMutexOneInstance;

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

// Names of the events, mutex and window class.
inline constexpr const char* kShutdownEventName = "Local\\CORVALA_ZELTO_SHUTDOWN_EVENT";
inline constexpr const char* kManualPairEventName = "Local\\CORVALA_ZELTO_MANUAL_PAIR_EVENT";
inline constexpr const char* kInstanceMutexName = "Global\\CORVALA_ZELTO_APP";
