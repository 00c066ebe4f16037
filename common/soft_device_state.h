#pragma once
// The session state, written by the shell, the phone link and the soft USB device.
#include <atomic>
#include <cstdint>

enum Soft_device_state_value : int32_t {
  NOT_INITIALIZED = 0,
  UNPAIRED = 1,
  WAITING_FOR_CONNECTION = 2,
  PAIRING_IN_PROGRESS = 3,
  ENUMERATING = 4,
  ENUMERATING_COMPLETED = 5,
  SIGNOUT_IN_PROGRESS = 6,
  SIGNOUT = 7,
  PAIRED = 8,
  ZELTO_MODE = 9,
};

extern std::atomic<int32_t> Soft_device_state;

// The state's name as the log writes it ("PAIRED"); "UNKNOWN" outside 0..9.
const char* soft_device_state_name(int32_t state);
