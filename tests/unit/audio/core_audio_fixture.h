#pragma once
// What the endpoint tests against a private sound server share: their fixture, a buffer length and
// stream flags to initialise with, the engine's device-format key and a format to store under it.
#include <cstdint>

#include "platform/audio/core_audio.h"
#include "tests/unit/audio/audio_test_support.h"

namespace audio_test {

constexpr int64_t kThirtyMs = 300000;
constexpr uint32_t kFlags = kStreamFlagsEventCallback | kStreamFlagsNoPersist;
constexpr PropertyKey kEngineFormatA{{0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}}, 0};

inline const WaveFormat kImageA = make_extensible(48000, 2, 16, 3, kSubtypePcm);

class Endpoints : public ServerTest {};

}  // namespace audio_test
