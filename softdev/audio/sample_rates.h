#pragma once
// The render and capture sampling rates of the emulated device: pb_samp_freq for the PC's
// speaker direction, cp_samp_freq for its microphone direction. Both 16000 until the re-route
// endpoint selection has run; read by the plug-in and the device descriptor from other threads.
#include <atomic>
#include <cstdint>

namespace zelto::softdev {

inline constexpr uint32_t kDefaultSampleRate = 16000;

inline std::atomic<uint32_t> pb_samp_freq{kDefaultSampleRate};
inline std::atomic<uint32_t> cp_samp_freq{kDefaultSampleRate};

}  // namespace zelto::softdev
