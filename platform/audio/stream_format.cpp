/*
 * Turns a client's wave format description into libpulse terms: the sample format by table lookup,
 * the channel map from the speaker mask, and frame counts from durations in hundreds of
 * nanoseconds, with silence filled at the format's zero level.
 */
#include "platform/audio/stream_format.h"

#include <cstring>
#include <iterator>

namespace platform::audio {

namespace {

constexpr int64_t kHnsPerSecond = 1000 * kHundredNsPerMs;
constexpr unsigned kBitsPerByte = 8;

// Unsigned 8-bit samples are silent at their middle value, every other stream format at zero.
constexpr uint8_t kSilentU8 = 0x80;

}  // namespace

void fill_silence(void* to, size_t bytes, const pa_sample_spec* spec) {
  std::memset(to, spec->format == PA_SAMPLE_U8 ? kSilentU8 : 0, bytes);
}

uint32_t frames_of(uint32_t rate, int64_t hns) {
  // Adding kHnsPerSecond - 1 before dividing rounds up, so a duration just over a whole number of
  // frames gets one more frame.
  return static_cast<uint32_t>((static_cast<int64_t>(rate) * hns + kHnsPerSecond - 1) / kHnsPerSecond);
}

int64_t hns_of(uint32_t rate, uint32_t frames) {
  // A zero rate gives zero instead of dividing by zero; the division truncates.
  return rate == 0 ? 0 : static_cast<int64_t>(frames) * kHnsPerSecond / rate;
}

std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& f) {
  const bool is_float = f.format_tag == kWaveFormatIeeeFloat ||
                        (f.format_tag == kWaveFormatExtensible && f.sub_format == kSubtypeIeeeFloat);
  const bool is_pcm =
      f.format_tag == kWaveFormatPcm || (f.format_tag == kWaveFormatExtensible && f.sub_format == kSubtypePcm);
  // Extensible formats may declare fewer valid bits than the container, which selects a different
  // row: a 32-bit container with 24 valid bits maps to S24_32LE. Other formats take the container
  // width as valid.
  const uint16_t valid = f.format_tag == kWaveFormatExtensible && f.valid_bits_per_sample != 0 ? f.valid_bits_per_sample
                                                                                               : f.bits_per_sample;
  struct Row {
    bool is_float;
    uint16_t bits;
    uint16_t valid;
    pa_sample_format_t sample;
  };
  constexpr Row kRows[] = {
      {true, 32, 32, PA_SAMPLE_FLOAT32LE}, {false, 8, 8, PA_SAMPLE_U8},      {false, 16, 16, PA_SAMPLE_S16LE},
      {false, 24, 24, PA_SAMPLE_S24LE},    {false, 32, 32, PA_SAMPLE_S32LE}, {false, 32, 24, PA_SAMPLE_S24_32LE},
  };
  if (!is_float && !is_pcm) return std::nullopt;
  for (const Row& r : kRows) {
    if (r.is_float == is_float && r.bits == f.bits_per_sample && r.valid == valid) return r.sample;
  }
  // Combinations not in the table, such as 64-bit float or 24-bit float, have no stream format.
  return std::nullopt;
}

pa_channel_map channel_map_of(const WaveFormat& f) {
  pa_channel_map map{};
  // A single channel with no mask or a front-centre mask is mono.
  if (f.channels == 1 && (f.channel_mask == kSpeakerFrontCenter || f.channel_mask == 0)) {
    pa_channel_map_init_mono(&map);
    return map;
  }
  // The mask is used only when it names exactly one speaker per channel.
  if (f.channel_mask != 0 && static_cast<unsigned>(__builtin_popcount(f.channel_mask)) == f.channels &&
      f.channels <= PA_CHANNELS_MAX) {
    // Positions in the order of the mask's bits, which is the order of the samples in a frame.
    constexpr pa_channel_position_t kOrder[] = {
        PA_CHANNEL_POSITION_FRONT_LEFT,
        PA_CHANNEL_POSITION_FRONT_RIGHT,
        PA_CHANNEL_POSITION_FRONT_CENTER,
        PA_CHANNEL_POSITION_LFE,
        PA_CHANNEL_POSITION_REAR_LEFT,
        PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
        PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
        PA_CHANNEL_POSITION_REAR_CENTER,
        PA_CHANNEL_POSITION_SIDE_LEFT,
        PA_CHANNEL_POSITION_SIDE_RIGHT,
        PA_CHANNEL_POSITION_TOP_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
        PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
        PA_CHANNEL_POSITION_TOP_REAR_LEFT,
        PA_CHANNEL_POSITION_TOP_REAR_CENTER,
        PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
    };
    bool complete = true;
    for (unsigned bit = 0; bit < sizeof f.channel_mask * kBitsPerByte; ++bit) {
      if ((f.channel_mask & (1u << bit)) == 0) continue;
      // A mask bit past the known positions leaves the map incomplete, so the default layout is
      // used instead.
      if (bit >= std::size(kOrder)) {
        complete = false;
        break;
      }
      // Example: mask 0x3F (bits 0 to 5) with 6 channels gives FL, FR, FC, LFE, RL, RR.
      map.map[map.channels++] = kOrder[bit];
    }
    if (complete) return map;
  }
  // Otherwise the WAVEEX default layout for the channel count.
  pa_channel_map_init_extend(&map, f.channels, PA_CHANNEL_MAP_WAVEEX);
  return map;
}

bool same_stream_shape(const WaveFormat& a, const WaveFormat& b) {
  // Sample type and bit depth are not compared.
  return a.samples_per_sec == b.samples_per_sec && a.channels == b.channels;
}

}  // namespace platform::audio
