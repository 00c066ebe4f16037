#pragma once
// The values of the session state (SoftDevice::Soft_device_state) and their names in the log.
#include <cstdint>

namespace zelto::common {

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

// The state's name as the log writes it ("PAIRED"); "UNKNOWN" outside 0..9.
const char* soft_device_state_name(int32_t state);

}  // namespace zelto::common
