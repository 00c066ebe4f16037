#pragma once
// The endpoint format keys the service rewrites and the eight format images it writes into them,
// chosen by the requested rate and the channel class of the endpoint's mix format.
#include <array>
#include <cstdint>
#include <optional>

#include "platform/audio/core_audio.h"
#include "platform/audio/wave_format.h"

namespace service {

using platform::audio::PropertyKey;

constexpr PropertyKey PKEY_AudioEngine_DeviceFormat = platform::audio::kPkeyAudioEngineDeviceFormat;
constexpr PropertyKey PKEY_Device_FriendlyName = platform::audio::kPkeyDeviceFriendlyName;
constexpr PropertyKey PKEY_EngineFormatA{{0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}},
                                         0};
constexpr PropertyKey PKEY_EngineValueA{{0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}},
                                        1};
constexpr PropertyKey PKEY_EngineFormatB{{0x3D6E1656, 0x2E50, 0x4C4C, {0x8D, 0x85, 0xD0, 0xAC, 0xAE, 0x3C, 0x6C, 0x68}},
                                         2};
constexpr PropertyKey PKEY_EngineFormatC{{0x3D6E1656, 0x2E50, 0x4C4C, {0x8D, 0x85, 0xD0, 0xAC, 0xAE, 0x3C, 0x6C, 0x68}},
                                         3};
constexpr PropertyKey PKEY_EngineFormatD{{0x624F56DE, 0xFD24, 0x473E, {0x81, 0x4A, 0xDE, 0x40, 0xAA, 0xCA, 0xED, 0x16}},
                                         3};

// The value written into the first 8 bytes of PKEY_EngineValueA.
constexpr uint64_t kEngineValueAValue = 100000;
constexpr std::size_t kEngineValueABytes = 8;

constexpr uint32_t kRate48k = 48000;
constexpr uint32_t kRate16k = 16000;

enum class FormatImage { A, B, C, D, E, F, G, H };

// The wave format of an image.
platform::audio::WaveFormat format_image(FormatImage image);

// Which images an endpoint gets: the device-format image and the image of the four engine format
// keys. nullopt for a rate other than 48000/16000 or a channel count other than 1 and 2 (the
// format keys then stay as they are).
struct ImageChoice {
  FormatImage device_format;
  FormatImage engine_format;
};
std::optional<ImageChoice> choose_images(uint32_t rate, uint16_t channels);

}  // namespace service
