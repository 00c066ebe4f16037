// The eight format images: golden bytes as the extensible wave format lays them out, and each
// compared with the "fmt " chunk that ffmpeg, an independent writer, makes for the same rate,
// channels and sample format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audio/wave_format.h"
#include "service/format_images.h"
#include "tests/support/temp_dir.h"

namespace {

using service::FormatImage;

// Encodes one image with the platform encoder into a buffer sized for the extensible layout; every
// test below compares this byte form.
std::vector<uint8_t> image_bytes(FormatImage image) {
  std::vector<uint8_t> out(platform::audio::kWaveFormatExtensibleBytes);
  platform::audio::encode_wave_format(service::format_image(image), out.data());
  return out;
}

// Parses hex digit pairs into bytes and skips spaces, so golden rows can be grouped by field. For
// example "0a 0b" gives {10, 11}. Digits must come in pairs between spaces, since each pair is
// read with stoi in base 16.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Tag, channels, rate, bytes per second, block align, bits, cbSize 22, valid bits, mask, sub-format.
constexpr const char* kPcmGuid = "01000000 0000 1000 800000aa00389b71";
// The two sub-format strings differ only in their first pair of digits. Each golden row ends with
// one of them, so the float images carry kFloatGuid and the 16-bit images kPcmGuid.
constexpr const char* kFloatGuid = "03000000 0000 1000 800000aa00389b71";

TEST(FormatImages, GoldenBytes) {
  struct Row {
    FormatImage image;
    std::string bytes;
  };
  // A–D are the 48000 images and E–H the 16000 ones, as ChoiceByRateAndChannels pairs them. Within
  // each group, stereo and mono alternate between 16-bit and 32-bit float.
  const std::vector<Row> rows = {
      {FormatImage::A, std::string("feff 0200 80bb0000 00ee0200 0400 1000 1600 1000 03000000 ") + kPcmGuid},
      {FormatImage::B, std::string("feff 0100 80bb0000 00770100 0200 1000 1600 1000 04000000 ") + kPcmGuid},
      {FormatImage::C, std::string("feff 0200 80bb0000 00dc0500 0800 2000 1600 2000 03000000 ") + kFloatGuid},
      {FormatImage::D, std::string("feff 0100 80bb0000 00ee0200 0400 2000 1600 2000 04000000 ") + kFloatGuid},
      {FormatImage::E, std::string("feff 0200 803e0000 00fa0000 0400 1000 1600 1000 03000000 ") + kPcmGuid},
      {FormatImage::F, std::string("feff 0100 803e0000 007d0000 0200 1000 1600 1000 04000000 ") + kPcmGuid},
      {FormatImage::G, std::string("feff 0200 803e0000 00f40100 0800 2000 1600 2000 03000000 ") + kFloatGuid},
      {FormatImage::H, std::string("feff 0100 803e0000 00fa0000 0400 2000 1600 2000 04000000 ") + kFloatGuid},
  };
  for (const Row& r : rows) {
    // Printing the image as an int names the row that mismatched.
    EXPECT_EQ(image_bytes(r.image), hex(r.bytes.c_str())) << "image " << static_cast<int>(r.image);
  }
}

TEST(FormatImages, ChoiceByRateAndChannels) {
  struct Row {
    uint32_t rate;
    uint16_t channels;
    bool chosen;
    FormatImage device, engine;
  };
  // Each supported rate with one or two channels yields a 16-bit device image and a float engine
  // image. Six channels, zero channels or 44100 yield no choice, so those rows' images stay
  // value-initialised.
  const std::vector<Row> rows = {
      {48000, 2, true, FormatImage::A, FormatImage::C},
      {48000, 1, true, FormatImage::B, FormatImage::D},
      {16000, 2, true, FormatImage::E, FormatImage::G},
      {16000, 1, true, FormatImage::F, FormatImage::H},
      {48000, 6, false, {}, {}},
      {16000, 0, false, {}, {}},
      {44100, 2, false, {}, {}},
  };
  for (const Row& r : rows) {
    auto choice = service::choose_images(r.rate, r.channels);
    // A presence mismatch ends the test here. Rows expected to have no choice stop at the next
    // line, before any dereference.
    ASSERT_EQ(choice.has_value(), r.chosen) << r.rate << " " << r.channels;
    if (!choice) continue;
    EXPECT_EQ(choice->device_format, r.device);
    EXPECT_EQ(choice->engine_format, r.engine);
  }
}

// The "fmt " chunk's body of a WAV file ffmpeg writes with the given rate, layout and codec.
std::vector<uint8_t> ffmpeg_fmt_chunk(const testing_support::TempDir& dir, int rate, const char* layout,
                                      const char* codec) {
  const std::string out = dir / "x.wav";
  // anullsrc makes silence at the row's rate and layout; 0.01 s keeps the file small. -rf64 never
  // keeps a plain RIFF header, so the chunk walk from offset 12 applies. -y lets each row
  // overwrite the same x.wav.
  const std::string cmd = std::string("/usr/bin/ffmpeg -v error -y -f lavfi -i anullsrc=r=") + std::to_string(rate) +
                          ":cl=" + layout + " -t 0.01 -c:a " + codec + " -rf64 never " + out;
  // A failing command gives an empty vector, and the test's size assertion then reports it.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Chunks follow the 12-byte RIFF header. Each has a 4-byte id and a little-endian 4-byte size,
  // and the loop runs only while those 8 bytes are present.
  for (std::size_t p = 12; p + 8 <= file.size();) {
    // The top byte is widened to uint32_t first, so the 24-bit shift is done unsigned rather than
    // on a promoted int.
    const uint32_t size = file[p + 4] | (file[p + 5] << 8) | (file[p + 6] << 16) | (uint32_t{file[p + 7]} << 24);
    if (std::string(file.begin() + static_cast<long>(p), file.begin() + static_cast<long>(p) + 4) == "fmt ") {
      // Returns only the body: for a chunk at offset 12 with size 16, bytes 20 through 35.
      return {file.begin() + static_cast<long>(p) + 8, file.begin() + static_cast<long>(p + 8 + size)};
    }
    // Bodies are padded to even length, so a size of 17 advances by 8 + 17 + 1 = 26.
    p += 8 + size + (size & 1);
  }
  return {};
}

TEST(FormatImages, MatchTheFormatAnIndependentWriterMakes) {
  // Skips rather than fails where ffmpeg is not at that path.
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  testing_support::TempDir dir;
  struct Row {
    FormatImage image;
    int rate;
    const char* layout;
    const char* codec;
  };
  // ffmpeg writes the extensible form for 32-bit float; for 16-bit mono and stereo it writes the
  // plain form, whose fields after the tag are the same.
  const std::vector<Row> rows = {
      {FormatImage::A, 48000, "stereo", "pcm_s16le"}, {FormatImage::B, 48000, "mono", "pcm_s16le"},
      {FormatImage::C, 48000, "stereo", "pcm_f32le"}, {FormatImage::D, 48000, "mono", "pcm_f32le"},
      {FormatImage::E, 16000, "stereo", "pcm_s16le"}, {FormatImage::F, 16000, "mono", "pcm_s16le"},
      {FormatImage::G, 16000, "stereo", "pcm_f32le"}, {FormatImage::H, 16000, "mono", "pcm_f32le"},
  };
  for (const Row& r : rows) {
    const std::vector<uint8_t> theirs = ffmpeg_fmt_chunk(dir, r.rate, r.layout, r.codec);
    const std::vector<uint8_t> ours = image_bytes(r.image);
    // ffmpeg's chunk must hold at least the 16 bytes of the plain form before either comparison.
    ASSERT_GE(theirs.size(), 16u) << r.codec << " " << r.layout;
    // Equal sizes mean ffmpeg wrote the extensible form, which is compared byte for byte.
    if (theirs.size() == ours.size()) {
      EXPECT_EQ(ours, theirs) << "image " << static_cast<int>(r.image);
    } else {
      // Otherwise only the plain 16-byte form is accepted. Bytes 2 to 15 (channels, rate, bytes
      // per second, block align, bits) are compared, and the leading 2-byte tag is left out.
      ASSERT_EQ(theirs.size(), 16u);
      EXPECT_EQ(std::vector<uint8_t>(ours.begin() + 2, ours.begin() + 16),
                std::vector<uint8_t>(theirs.begin() + 2, theirs.begin() + 16))
          << "image " << static_cast<int>(r.image);
    }
  }
}

}  // namespace
