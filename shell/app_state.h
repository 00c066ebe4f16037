#pragma once
// Program-wide values of Norvex's entry and supervisor; what the session's modules share with
// them is in common/program.h.
#include <atomic>
#include <cstdint>

#include "common/program.h"
#include "platform/os/event.h"
#include "platform/os/instance_lock.h"

// 1 when the first argument is "enable-console".
extern std::atomic<int> console_mode;
// The Citrix library loaded at start-up (wfapi_present says whether).
extern void* wfapi_module;
// Number of sessions started.
extern std::atomic<int32_t> session_seq;

// "Local\CORVALA_ZELTO_SHUTDOWN_EVENT", manual-reset.
extern platform::Event zelto_shutdown_event;
// "Global\CORVALA_ZELTO_APP".
extern platform::InstanceLock hMutexOneInstance;

// Names of the events, mutex and window class.
inline constexpr const char* kShutdownEventName = "Local\\CORVALA_ZELTO_SHUTDOWN_EVENT";
inline constexpr const char* kInstanceMutexName = "Global\\CORVALA_ZELTO_APP";
