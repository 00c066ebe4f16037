#pragma once
// Whether the UC client has the soft USB device's speaker or microphone stream open. Written by
// the soft USB device when an interface's alternate setting changes; read by the phone link and
// the audio threads.
#include <atomic>

inline std::atomic<int> spk_active{0};
inline std::atomic<int> mic_active{0};
