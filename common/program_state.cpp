/*
 * Defines the run flags and the thread table. clear_app_running drops the flag before it sets the
 * manual-reset event, so any waiter the event wakes already sees the flag cleared.
 */
#include "common/program_state.h"

std::atomic<int> signal_exit{0};
std::atomic<uint16_t> app_running{1};
std::atomic<int> wfapi_present{0};
std::atomic<int> is_win7{0};
std::atomic<int> fatal_exit_code{0};
platform::ThreadTable<kThreadSlots> thread_handles;

const platform::Event& app_stopping_event() {
  static const platform::Event event = platform::create_event("", platform::ResetMode::Manual, false);
  return event;
}

void clear_app_running() {
  app_running.store(0);
  if (const auto& ev = app_stopping_event()) ev->set();
}
