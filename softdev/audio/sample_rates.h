#pragma once
// The sampling rate the emulated device presents in both directions until the re-route endpoint
// selection has run (the rates themselves are SoftDevice's pb_samp_freq and cp_samp_freq).
#include <cstdint>

#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr uint32_t kDefaultSampleRate = 16000;

}  // namespace zelto::softdev
