#pragma once
// How many interfaces the emulated device has (their alternate settings are DeviceSessionState's
// interface_alternate; every one is back at 0 when a new session's link thread starts).
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr unsigned kUsbInterfaceCount = 4;

}  // namespace zelto::softdev
