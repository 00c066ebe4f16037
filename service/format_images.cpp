/*
 * Builds the wave format of each of the eight format images from one constant table, and picks
 * which image an endpoint's device-format key and its engine format keys get for a requested rate
 * and channel count. The table's rows follow the enum's order, so an image's enum position is its
 * row index.
 */
#include "service/format_images.h"

namespace service {

namespace {

using platform::audio::Guid;
using platform::audio::kSubtypeIeeeFloat;
using platform::audio::kSubtypePcm;

constexpr uint32_t kMaskStereo = platform::audio::kSpeakerFrontLeft | platform::audio::kSpeakerFrontRight;
constexpr uint32_t kMaskMono = platform::audio::kSpeakerFrontCenter;
constexpr uint16_t kStereo = 2;
constexpr uint16_t kMono = 1;
constexpr uint16_t kBits16 = 16;
constexpr uint16_t kBits32 = 32;

struct ImageRow {
  uint32_t rate;
  uint16_t channels;
  uint16_t bits;
  uint32_t mask;
  const Guid* sub_format;
};

// A..H in order.
constexpr std::array<ImageRow, 8> kImages{{
    {kRate48k, kStereo, kBits16, kMaskStereo, &kSubtypePcm},
    {kRate48k, kMono, kBits16, kMaskMono, &kSubtypePcm},
    {kRate48k, kStereo, kBits32, kMaskStereo, &kSubtypeIeeeFloat},
    {kRate48k, kMono, kBits32, kMaskMono, &kSubtypeIeeeFloat},
    {kRate16k, kStereo, kBits16, kMaskStereo, &kSubtypePcm},
    {kRate16k, kMono, kBits16, kMaskMono, &kSubtypePcm},
    {kRate16k, kStereo, kBits32, kMaskStereo, &kSubtypeIeeeFloat},
    {kRate16k, kMono, kBits32, kMaskMono, &kSubtypeIeeeFloat},
}};

}  // namespace

platform::audio::WaveFormat format_image(FormatImage image) {
  // The enum's position is the row index, so kImages must stay in A..H order.
  const ImageRow& row = kImages[static_cast<std::size_t>(image)];
  return platform::audio::make_extensible(row.rate, row.channels, row.bits, row.mask, *row.sub_format);
}

// Example: rate 16000 with 1 channel is not stereo but passes the mono check, misses the 48 kHz
// case and yields {F, H}: 16-bit PCM for the device format and 32-bit float for the engine keys.
std::optional<ImageChoice> choose_images(uint32_t rate, uint16_t channels) {
  const bool stereo = channels == kStereo;
  if (!stereo && channels != kMono) return std::nullopt;
  if (rate == kRate48k)
    return stereo ? ImageChoice{FormatImage::A, FormatImage::C} : ImageChoice{FormatImage::B, FormatImage::D};
  if (rate == kRate16k)
    return stereo ? ImageChoice{FormatImage::E, FormatImage::G} : ImageChoice{FormatImage::F, FormatImage::H};
  return std::nullopt;
}

}  // namespace service
