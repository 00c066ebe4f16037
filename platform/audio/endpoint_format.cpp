// The endpoint's own format as the server reports it, presented as an extensible wave format.
#include <optional>

#include "platform/audio/pulse_connection.h"

namespace platform::audio {

namespace {

// Pairs a server channel position with the speaker bit that position sets in a wave format's
// channel mask.
struct SpeakerOfPosition {
  pa_channel_position_t position;
  uint32_t speaker;
};
// Mono and front center both map to the front-center speaker, so a mono device reports that one
// bit. A position not listed here adds no bit to the mask.
constexpr SpeakerOfPosition kSpeakers[] = {
    {PA_CHANNEL_POSITION_MONO, kSpeakerFrontCenter},
    {PA_CHANNEL_POSITION_FRONT_LEFT, kSpeakerFrontLeft},
    {PA_CHANNEL_POSITION_FRONT_RIGHT, kSpeakerFrontRight},
    {PA_CHANNEL_POSITION_FRONT_CENTER, kSpeakerFrontCenter},
    {PA_CHANNEL_POSITION_LFE, kSpeakerLowFrequency},
    {PA_CHANNEL_POSITION_REAR_LEFT, kSpeakerBackLeft},
    {PA_CHANNEL_POSITION_REAR_RIGHT, kSpeakerBackRight},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, kSpeakerFrontLeftOfCenter},
    {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, kSpeakerFrontRightOfCenter},
    {PA_CHANNEL_POSITION_REAR_CENTER, kSpeakerBackCenter},
    {PA_CHANNEL_POSITION_SIDE_LEFT, kSpeakerSideLeft},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, kSpeakerSideRight},
    {PA_CHANNEL_POSITION_TOP_CENTER, kSpeakerTopCenter},
    {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, kSpeakerTopFrontLeft},
    {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, kSpeakerTopFrontCenter},
    {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, kSpeakerTopFrontRight},
    {PA_CHANNEL_POSITION_TOP_REAR_LEFT, kSpeakerTopBackLeft},
    {PA_CHANNEL_POSITION_TOP_REAR_CENTER, kSpeakerTopBackCenter},
    {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, kSpeakerTopBackRight},
};

// How each server sample format is presented: container bits, valid bits, float or integer.
struct FormatOfSample {
  pa_sample_format_t sample;
  uint16_t bits;
  uint16_t valid_bits;
  bool is_float;
};
// A-law and mu-law are presented as 16-bit integer PCM. The S24_32 formats keep a 32-bit container
// with 24 valid bits. A sample format not listed here yields no format.
constexpr FormatOfSample kSampleFormats[] = {
    {PA_SAMPLE_U8, 8, 8, false},         {PA_SAMPLE_ALAW, 16, 16, false},  {PA_SAMPLE_ULAW, 16, 16, false},
    {PA_SAMPLE_S16LE, 16, 16, false},    {PA_SAMPLE_S16BE, 16, 16, false}, {PA_SAMPLE_FLOAT32LE, 32, 32, true},
    {PA_SAMPLE_FLOAT32BE, 32, 32, true}, {PA_SAMPLE_S32LE, 32, 32, false}, {PA_SAMPLE_S32BE, 32, 32, false},
    {PA_SAMPLE_S24LE, 24, 24, false},    {PA_SAMPLE_S24BE, 24, 24, false}, {PA_SAMPLE_S24_32LE, 32, 24, false},
    {PA_SAMPLE_S24_32BE, 32, 24, false},
};

}  // namespace

// ORs the speaker bit of each channel's position. A position seen twice sets its bit once, so the
// mask can hold fewer bits than the map has channels. Example: a map of front left and front right
// gives kSpeakerFrontLeft | kSpeakerFrontRight.
uint32_t channel_mask_of(const pa_channel_map& map) {
  uint32_t mask = 0;
  for (unsigned c = 0; c < map.channels; ++c) {
    for (const SpeakerOfPosition& s : kSpeakers) {
      if (s.position == map.map[c]) mask |= s.speaker;
    }
  }
  return mask;
}

// Takes the first table row whose sample format matches the spec. It builds an extensible format
// at the spec's rate and channel count, with the mask from the map. It returns nullopt when no row
// matches.
std::optional<WaveFormat> format_of_spec(const pa_sample_spec& spec, const pa_channel_map& map) {
  for (const FormatOfSample& f : kSampleFormats) {
    if (f.sample != spec.format) continue;
    WaveFormat w = make_extensible(spec.rate, spec.channels, f.bits, channel_mask_of(map),
                                   f.is_float ? kSubtypeIeeeFloat : kSubtypePcm);
    // Set after make_extensible so that S24_32 reports 24 valid bits in its 32-bit container.
    w.valid_bits_per_sample = f.valid_bits;
    return w;
  }
  return std::nullopt;
}

}  // namespace platform::audio
