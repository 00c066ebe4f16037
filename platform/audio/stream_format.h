#pragma once
// How a client's wave format becomes a libpulse stream: its sample format and channel map, its
// frame counts, and its silence. Private to platform/audio.
#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/audio/core_audio.h"

namespace platform::audio {

void fill_silence(void* to, size_t bytes, const pa_sample_spec* spec);

// Frames at `rate` in `hns` hundreds of nanoseconds, rounded up.
uint32_t frames_of(uint32_t rate, int64_t hns);

// The duration of `frames` frames at `rate` in hundreds of nanoseconds, rounded down.
int64_t hns_of(uint32_t rate, uint32_t frames);

// The stream's sample format for a client format; nullopt when the server has none like it.
std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& f);

// The channel map of a speaker mask: its positions in mask order, when there is one per channel.
pa_channel_map channel_map_of(const WaveFormat& f);

// Shared mode converts between sample types but not between rates or channel counts, so a
// client's format must have the mix format's rate and channels; its samples may be of any type
// the server has.
bool same_stream_shape(const WaveFormat& a, const WaveFormat& b);

}  // namespace platform::audio
