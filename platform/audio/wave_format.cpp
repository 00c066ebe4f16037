/*
 * Converts WaveFormat values to and from the 40-byte little-endian record, builds extensible
 * formats and checks whether one can open a stream. The put and get helpers write and read bytes
 * least significant first, whatever the host's byte order. Encode and decode walk the same offset
 * table, so decoding an encoded format gives back an equal struct. The sub-format GUID takes the
 * last 16 bytes.
 */
#include "platform/audio/wave_format.h"

namespace platform::audio {

namespace {

constexpr unsigned kBitsPerByte = 8;
// data4 follows data1 (4 bytes), data2 and data3 (2 bytes each): 4 + 2 + 2 = 8.
constexpr std::size_t kData4Offset = 8;

// Byte offsets of the fields in the 40-byte record.
constexpr std::size_t kOffTag = 0;
constexpr std::size_t kOffChannels = 2;
constexpr std::size_t kOffRate = 4;
constexpr std::size_t kOffByteRate = 8;
constexpr std::size_t kOffBlockAlign = 12;
constexpr std::size_t kOffBits = 14;
constexpr std::size_t kOffCbSize = 16;
constexpr std::size_t kOffValidBits = 18;
constexpr std::size_t kOffChannelMask = 20;
// The sub-format fills bytes 24 to 39, so the record ends at 40, which is
// kWaveFormatExtensibleBytes.
constexpr std::size_t kOffSubFormat = 24;

void put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> kBitsPerByte);
}

void put32(uint8_t* out, uint32_t v) {
  for (unsigned i = 0; i < sizeof v; ++i) out[i] = static_cast<uint8_t>(v >> (kBitsPerByte * i));
}

// For example, the bytes {0xFE, 0xFF} give 0xFFFE, the extensible tag.
uint16_t get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << kBitsPerByte)); }

uint32_t get32(const uint8_t* in) {
  uint32_t v = 0;
  for (unsigned i = 0; i < sizeof v; ++i) v |= static_cast<uint32_t>(in[i]) << (kBitsPerByte * i);
  return v;
}

}  // namespace

void encode_guid(const Guid& g, uint8_t* out) {
  put32(out, g.data1);
  put16(out + sizeof g.data1, g.data2);
  put16(out + sizeof g.data1 + sizeof g.data2, g.data3);
  for (std::size_t i = 0; i < g.data4.size(); ++i) out[kData4Offset + i] = g.data4[i];
}

Guid decode_guid(const uint8_t* in) {
  Guid g;
  g.data1 = get32(in);
  g.data2 = get16(in + sizeof g.data1);
  g.data3 = get16(in + sizeof g.data1 + sizeof g.data2);
  for (std::size_t i = 0; i < g.data4.size(); ++i) g.data4[i] = in[kData4Offset + i];
  return g;
}

WaveFormat make_extensible(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t channel_mask,
                           const Guid& sub_format) {
  WaveFormat f;
  f.format_tag = kWaveFormatExtensible;
  f.channels = channels;
  f.samples_per_sec = rate;
  // Bytes per frame. For example, 2 channels of 16 bits give 2 * 16 / 8 = 4, and at 48000 Hz the
  // byte rate below is 192000. The product is computed as int, so it cannot wrap before the cast.
  f.block_align = static_cast<uint16_t>(channels * bits / kBitsPerByte);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.bits_per_sample = bits;
  // 22 counts the bytes that follow the 18-byte base record.
  f.cb_size = kExtensibleExtraBytes;
  f.valid_bits_per_sample = bits;
  f.channel_mask = channel_mask;
  f.sub_format = sub_format;
  return f;
}

void encode_wave_format(const WaveFormat& f, uint8_t* out) {
  put16(out + kOffTag, f.format_tag);
  put16(out + kOffChannels, f.channels);
  put32(out + kOffRate, f.samples_per_sec);
  put32(out + kOffByteRate, f.avg_bytes_per_sec);
  put16(out + kOffBlockAlign, f.block_align);
  put16(out + kOffBits, f.bits_per_sample);
  put16(out + kOffCbSize, f.cb_size);
  put16(out + kOffValidBits, f.valid_bits_per_sample);
  put32(out + kOffChannelMask, f.channel_mask);
  encode_guid(f.sub_format, out + kOffSubFormat);
}

std::optional<WaveFormat> decode_wave_format(std::span<const uint8_t> bytes) {
  // Only the length is checked here; the tag and the consistency of the fields are left to
  // is_usable_extensible.
  if (bytes.size() < kWaveFormatExtensibleBytes) return std::nullopt;
  const uint8_t* in = bytes.data();
  WaveFormat f;
  f.format_tag = get16(in + kOffTag);
  f.channels = get16(in + kOffChannels);
  f.samples_per_sec = get32(in + kOffRate);
  f.avg_bytes_per_sec = get32(in + kOffByteRate);
  f.block_align = get16(in + kOffBlockAlign);
  f.bits_per_sample = get16(in + kOffBits);
  f.cb_size = get16(in + kOffCbSize);
  f.valid_bits_per_sample = get16(in + kOffValidBits);
  f.channel_mask = get32(in + kOffChannelMask);
  f.sub_format = decode_guid(in + kOffSubFormat);
  return f;
}

bool is_usable_extensible(const WaveFormat& f) {
  // For example, 6 channels of 24 bits need a block align of 6 * 24 / 8 = 18. Bits of 12 fail the
  // whole-byte test, and a tag of 0x0001 fails even if the rest matches.
  return f.format_tag == kWaveFormatExtensible && f.cb_size >= kExtensibleExtraBytes && f.channels != 0 &&
         f.samples_per_sec != 0 && f.bits_per_sample != 0 && f.bits_per_sample % kBitsPerByte == 0 &&
         (f.sub_format == kSubtypePcm || f.sub_format == kSubtypeIeeeFloat) &&
         f.block_align == f.channels * f.bits_per_sample / kBitsPerByte;
}

}  // namespace platform::audio
