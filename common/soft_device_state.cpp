/*
 * Turns a session state value into the name the log writes.
 */
#include "common/soft_device_state.h"

#include <array>

namespace zelto::common {

const char* soft_device_state_name(int32_t state) {
  static constexpr std::array<const char*, 10> kNames = {"NOT_INITIALIZED",     "UNPAIRED",    "WAITING_FOR_CONNECTION",
                                                         "PAIRING_IN_PROGRESS", "ENUMERATING", "ENUMERATING_COMPLETED",
                                                         "SIGNOUT_IN_PROGRESS", "SIGNOUT",     "PAIRED",
                                                         "ZELTO_MODE"};
  // Values below 0 or from 10 up give UNKNOWN. Inside that range the array order must follow the
  // enum, so 8 indexes "PAIRED".
  if (state < 0 || state >= static_cast<int32_t>(kNames.size())) return "UNKNOWN";
  return kNames[static_cast<std::size_t>(state)];
}

}  // namespace zelto::common
