/*
 * Definitions of program-wide shell flags, counters and shared handles.
 */
#include "shell/app_state.h"

std::atomic<int> console_mode{0};
void* wfapi_module = nullptr;
std::atomic<int32_t> session_seq{0};
platform::Event zelto_shutdown_event;
platform::InstanceLock hMutexOneInstance;
