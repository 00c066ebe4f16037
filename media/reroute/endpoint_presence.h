#pragma once
// Whether an audio endpoint of the emulated device is still present on the PC: a new session does
// not accept a phone until the previous device's endpoints are gone. The endpoint watcher keeps it.
#include <atomic>

inline std::atomic<int> phone_endpoint_present{0};
