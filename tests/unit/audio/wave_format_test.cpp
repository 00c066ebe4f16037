// The 40-byte extensible wave format record, checked byte for byte against two independent
// writers of WAVEFORMATEXTENSIBLE: libsndfile (its WAVEX container, loaded at run time; the sound
// server's client library depends on it) and ffmpeg's wav muxer (which writes the extensible form
// for samples wider than 16 bits).
#include "platform/audio/wave_format.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::audio;
using Bytes = std::vector<uint8_t>;

// A RIFF chunk header is a four-byte id followed by a four-byte size, so a chunk's body starts
// this many bytes after its id.
constexpr size_t kChunkHeaderBytes = 8;
constexpr char kFmtChunk[] = "fmt ";

// The body of the file's "fmt " chunk.
Bytes fmt_chunk(const std::string& file) {
  // The file is searched as plain text for the first "fmt " rather than walked chunk by chunk; if
  // it turns up at offset 12 with a size of 40, the body returned is bytes 20 through 59.
  const std::string bytes = testing_support::read_file(file);
  const size_t at = bytes.find(kFmtChunk);
  // Without this guard the size word read below could lie past the end of the file.
  if (at == std::string::npos || at + kChunkHeaderBytes > bytes.size()) return {};
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + at + sizeof(uint32_t), sizeof size);
  const size_t start = at + kChunkHeaderBytes;
  // A size that runs past the end yields an empty result, so a comparison with a 40-byte record
  // fails instead of reading out of bounds.
  if (start + size > bytes.size()) return {};
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start),
               bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// libsndfile's public interface, as its header declares it.
struct SfInfo {
  // The layout must match libsndfile's SF_INFO, because sf_open is handed a pointer to it and
  // reads the rate, channels and format from it when writing.
  int64_t frames;
  int samplerate;
  int channels;
  int format;
  int sections;
  int seekable;
};
constexpr int kSfmWrite = 0x20;
constexpr int kSfFormatWavex = 0x130000;
constexpr int kSfFormatPcm16 = 0x0002;
constexpr int kSfFormatFloat = 0x0006;
constexpr int kFramesWritten = 16;

// libsndfile is loaded at run time, so the test binary does not link against it; if the library or
// any of the three symbols is missing, the result is empty and the comparison with our record
// fails.
Bytes libsndfile_fmt(const std::string& file, uint32_t rate, uint16_t channels, bool is_float) {
  void* lib = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return {};
  using Open = void* (*)(const char*, int, SfInfo*);
  using WriteShort = int64_t (*)(void*, const short*, int64_t);
  using Close = int (*)(void*);
  auto open = reinterpret_cast<Open>(dlsym(lib, "sf_open"));
  auto write = reinterpret_cast<WriteShort>(dlsym(lib, "sf_write_short"));
  auto close = reinterpret_cast<Close>(dlsym(lib, "sf_close"));
  Bytes out;
  if (open != nullptr && write != nullptr && close != nullptr) {
    // The container flag is ORed with the sample encoding: WAVEX with 16-bit PCM, or with float.
    SfInfo info{0, static_cast<int>(rate), channels, kSfFormatWavex | (is_float ? kSfFormatFloat : kSfFormatPcm16), 0,
                0};
    if (void* h = open(file.c_str(), kSfmWrite, &info)) {
      // sf_write_short counts items, not frames, so the buffer holds frames times channels
      // interleaved zeros; stereo gives 16 × 2 = 32 shorts. libsndfile converts them to the file's
      // encoding, float included.
      std::vector<short> silence(static_cast<size_t>(kFramesWritten) * channels, 0);
      write(h, silence.data(), static_cast<int64_t>(silence.size()));
      // The file is closed before it is read so that its header is complete on disk.
      close(h);
      out = fmt_chunk(file);
    }
  }
  // The library is unloaded only after the last call through its function pointers.
  dlclose(lib);
  return out;
}

// ffmpeg makes 10 ms of silence and always writes 32-bit float samples, and the layout name is
// chosen only between mono and stereo, so this helper fits only float images with one or two
// channels.
Bytes ffmpeg_fmt(const std::string& dir, uint32_t rate, uint16_t channels) {
  const std::string file = dir + "/ffmpeg.wav";
  testing_support::ChildProcess ffmpeg(
      {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "anullsrc=r=" + std::to_string(rate) + ":cl=" + (channels == 1 ? "mono" : "stereo"), "-t", "0.01", "-c:a",
       "pcm_f32le", file},
      {}, dir + "/ffmpeg.log");
  if (ffmpeg.wait() != 0) return {};
  return fmt_chunk(file);
}

// The buffer is sized to the full extensible record before encode_wave_format fills it in place.
Bytes encoded(const WaveFormat& f) {
  Bytes b(kWaveFormatExtensibleBytes);
  encode_wave_format(f, b.data());
  return b;
}

// byte_rate and block_align are stated rather than derived, so the test checks make_extensible's
// arithmetic: block_align = channels × bits / 8 and byte_rate = rate × block_align; for C that is
// 2 × 32 / 8 = 8 and 48000 × 8 = 384000.
struct Image {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  uint16_t bits;
  uint32_t mask;
  bool is_float;
  uint32_t byte_rate;
  uint16_t block_align;
};
// The eight formats the sampling-rate service writes.
constexpr Image kImages[] = {
    {"A", 48000, 2, 16, 3, false, 192000, 4}, {"B", 48000, 1, 16, 4, false, 96000, 2},
    {"C", 48000, 2, 32, 3, true, 384000, 8},  {"D", 48000, 1, 32, 4, true, 192000, 4},
    {"E", 16000, 2, 16, 3, false, 64000, 4},  {"F", 16000, 1, 16, 4, false, 32000, 2},
    {"G", 16000, 2, 32, 3, true, 128000, 8},  {"H", 16000, 1, 32, 4, true, 64000, 4},
};

WaveFormat image_format(const Image& i) {
  return make_extensible(i.rate, i.channels, i.bits, i.mask, i.is_float ? kSubtypeIeeeFloat : kSubtypePcm);
}

// A fixed record compared byte for byte, with no outside writer involved.
TEST(WaveFormat, StereoPcmAt48kIsTheKnownRecord) {
  const Bytes expected = {0xfe, 0xff, 0x02, 0x00, 0x80, 0xbb, 0x00, 0x00, 0x00, 0xee, 0x02, 0x00, 0x04, 0x00,
                          0x10, 0x00, 0x16, 0x00, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  EXPECT_EQ(encoded(make_extensible(48000, 2, 16, kSpeakerFrontLeft | kSpeakerFrontRight, kSubtypePcm)), expected);
}

TEST(WaveFormat, EveryImageMatchesIndependentWriters) {
  testing_support::TempDir dir;
  for (const Image& i : kImages) {
    SCOPED_TRACE(i.name);
    const WaveFormat f = image_format(i);
    EXPECT_EQ(f.avg_bytes_per_sec, i.byte_rate);
    EXPECT_EQ(f.block_align, i.block_align);
    const Bytes ours = encoded(f);
    // Every image reuses one file name, and sf_open in write mode replaces the previous file.
    EXPECT_EQ(ours, libsndfile_fmt(dir / "sndfile.wav", i.rate, i.channels, i.is_float));
    // The ffmpeg command always writes float samples, so only float images can match its record.
    if (i.is_float) {
      EXPECT_EQ(ours, ffmpeg_fmt(dir.path(), i.rate, i.channels));
    }
    // And back.
    std::optional<WaveFormat> back = decode_wave_format(ours);
    // ASSERT stops this image here, so *back is never read when decoding fails.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, f);
    EXPECT_TRUE(is_usable_extensible(*back));
  }
}

// No channel map is given on the libsndfile side, so its record matches ours only if the mask
// libsndfile writes for six channels equals the 0x3F given here.
TEST(WaveFormat, SixChannelsMatchTheFivePointOneWriter) {
  testing_support::TempDir dir;
  const WaveFormat f = make_extensible(44100, 6, 16, 0x3F, kSubtypePcm);
  EXPECT_EQ(encoded(f), libsndfile_fmt(dir / "six.wav", 44100, 6, false));
}

// The test round-trips the GUID: encoding must give these exact bytes, and decoding them must
// return the original value.
TEST(WaveFormat, GuidBytesAreLittleEndianThenAsTheyStand) {
  uint8_t bytes[kGuidBytes];
  encode_guid(kSubtypeIeeeFloat, bytes);
  const Bytes expected = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
  EXPECT_EQ(Bytes(bytes, bytes + kGuidBytes), expected);
  EXPECT_EQ(decode_guid(bytes), kSubtypeIeeeFloat);
}

TEST(WaveFormat, ShortRecordsDoNotDecode) {
  const Bytes record = encoded(image_format(kImages[0]));
  // A record one byte short of full length is refused, and so is an empty span.
  EXPECT_FALSE(decode_wave_format(std::span<const uint8_t>(record.data(), record.size() - 1)).has_value());
  EXPECT_FALSE(decode_wave_format({}).has_value());
  // Longer blobs are read from their start.
  Bytes longer = record;
  longer.push_back(0x55);
  // A trailing extra byte is ignored; the record decodes to the same format as before.
  ASSERT_TRUE(decode_wave_format(longer).has_value());
  EXPECT_EQ(*decode_wave_format(longer), image_format(kImages[0]));
}

// Each case starts from a freshly made image A, so the changes never accumulate; "longer
// extension" stays usable, which means cb_size is only required to be at least
// kExtensibleExtraBytes.
TEST(WaveFormat, UsableExtensibleFormats) {
  struct Case {
    const char* what;
    void (*change)(WaveFormat&);
    bool usable;
  };
  const Case cases[] = {
      {"as made", [](WaveFormat&) {}, true},
      {"plain PCM tag", [](WaveFormat& f) { f.format_tag = kWaveFormatPcm; }, false},
      {"short extension", [](WaveFormat& f) { f.cb_size = kExtensibleExtraBytes - 1; }, false},
      {"no channels", [](WaveFormat& f) { f.channels = 0; }, false},
      {"no rate", [](WaveFormat& f) { f.samples_per_sec = 0; }, false},
      {"no bits", [](WaveFormat& f) { f.bits_per_sample = 0; }, false},
      {"wrong block align", [](WaveFormat& f) { f.block_align = 3; }, false},
      {"unknown sub-format", [](WaveFormat& f) { f.sub_format.data1 = 0x55; }, false},
      {"longer extension", [](WaveFormat& f) { f.cb_size = kExtensibleExtraBytes + 2; }, true},
      {"all zero", [](WaveFormat& f) { f = WaveFormat{}; }, false},
  };
  for (const Case& c : cases) {
    WaveFormat f = image_format(kImages[0]);
    c.change(f);
    EXPECT_EQ(is_usable_extensible(f), c.usable) << c.what;
  }
}

}  // namespace
