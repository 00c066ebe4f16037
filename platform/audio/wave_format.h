#pragma once
// The wave format of an audio stream as Windows describes it (WAVEFORMATEX and its extensible
// form), with the 40-byte little-endian record that endpoint property blobs carry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::audio {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};
constexpr std::size_t kGuidBytes = 16;
// The GUID's own byte layout: data1..data3 little-endian, data4 as it stands.
void encode_guid(const Guid& g, uint8_t* out);
Guid decode_guid(const uint8_t* in);

constexpr uint16_t kWaveFormatPcm = 0x0001;
constexpr uint16_t kWaveFormatIeeeFloat = 0x0003;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr uint16_t kExtensibleExtraBytes = 22;  // cbSize of the extensible form
constexpr std::size_t kWaveFormatExBytes = 18;
constexpr std::size_t kWaveFormatExtensibleBytes = kWaveFormatExBytes + kExtensibleExtraBytes;  // 40

// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
constexpr Guid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr Guid kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker positions of the channel mask.
constexpr uint32_t kSpeakerFrontLeft = 0x1;
constexpr uint32_t kSpeakerFrontRight = 0x2;
constexpr uint32_t kSpeakerFrontCenter = 0x4;
constexpr uint32_t kSpeakerLowFrequency = 0x8;
constexpr uint32_t kSpeakerBackLeft = 0x10;
constexpr uint32_t kSpeakerBackRight = 0x20;
constexpr uint32_t kSpeakerFrontLeftOfCenter = 0x40;
constexpr uint32_t kSpeakerFrontRightOfCenter = 0x80;
constexpr uint32_t kSpeakerBackCenter = 0x100;
constexpr uint32_t kSpeakerSideLeft = 0x200;
constexpr uint32_t kSpeakerSideRight = 0x400;
constexpr uint32_t kSpeakerTopCenter = 0x800;
constexpr uint32_t kSpeakerTopFrontLeft = 0x1000;
constexpr uint32_t kSpeakerTopFrontCenter = 0x2000;
constexpr uint32_t kSpeakerTopFrontRight = 0x4000;
constexpr uint32_t kSpeakerTopBackLeft = 0x8000;
constexpr uint32_t kSpeakerTopBackCenter = 0x10000;
constexpr uint32_t kSpeakerTopBackRight = 0x20000;

struct WaveFormat {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint32_t avg_bytes_per_sec = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  uint16_t cb_size = 0;
  // The extensible part; meaningful when format_tag is kWaveFormatExtensible.
  uint16_t valid_bits_per_sample = 0;
  uint32_t channel_mask = 0;
  Guid sub_format{};
  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// An extensible format with consistent block align and byte rate.
WaveFormat make_extensible(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t channel_mask,
                           const Guid& sub_format);

// The 40-byte record. encode writes kWaveFormatExtensibleBytes bytes.
void encode_wave_format(const WaveFormat& f, uint8_t* out);
// Reads a record of at least kWaveFormatExtensibleBytes bytes (the extensible part is read as it
// stands, whatever the tag says); nullopt when the span is shorter.
std::optional<WaveFormat> decode_wave_format(std::span<const uint8_t> bytes);
// Whether the format is an extensible one that a stream can be opened with: tag 0xFFFE, cbSize
// at least 22, channels, rate and bits not zero, whole bytes per sample, block align =
// channels * bits / 8, and a PCM or float sub-format.
bool is_usable_extensible(const WaveFormat& f);

}  // namespace platform::audio
