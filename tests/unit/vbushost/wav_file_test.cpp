// WAV files of the UC client's audio: what it writes is a canonical 16-bit PCM file whose sizes
// follow the data, and it reads the PCM files a user gives it (first channel of several, chunks
// it does not know stepped over) and refuses others.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/vbus-host/wav_file.h"

using namespace vbus;

namespace {

// Each test gets its own temporary directory, and TearDown removes it with everything written in
// it.
class WavFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vbushost-wav-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static void put(std::vector<uint8_t>& b, const char* four) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(four[i]));
  }
  // Writes v little-endian, lowest byte first.
  static void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  // A file made by hand: format tag, channels, bits, an optional chunk before the data.
  static std::vector<uint8_t> make(uint16_t format, uint16_t channels, uint16_t bits,
                                   const std::vector<int16_t>& frames, bool extra_chunk) {
    std::vector<uint8_t> b;
    put(b, "RIFF");
    // The RIFF size is left at 0.
    put32(b, 0);  // readers must not depend on it
    put(b, "WAVE");
    if (extra_chunk) {
      put(b, "LIST");
      // A chunk of odd size is followed by one pad byte, which the reader has to step over.
      put32(b, 3);
      b.insert(b.end(), {'a', 'b', 'c', 0});  // odd size, padded
    }
    put(b, "fmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, 16000);
    put32(b, 16000u * channels * bits / 8);
    put16(b, static_cast<uint16_t>(channels * bits / 8));
    put16(b, bits);
    put(b, "data");
    put32(b, static_cast<uint32_t>(frames.size() * 2));
    for (int16_t s : frames) put16(b, static_cast<uint16_t>(s));
    return b;
  }

  std::string dir_;
};

}  // namespace

// The expected samples are the little-endian pairs appended: 01 00 is 1, FF 7F is 32767, 00 80 is
// -32768, and the second append repeats 01 00.
TEST_F(WavFileTest, TheWriterKeepsTheHeaderSizesWithTheDataAndTheReaderGetsTheSamplesBack) {
  const std::string path = dir_ + "/mic.wav";
  WavWriter w;
  ASSERT_TRUE(w.open(path, 16000, 1));
  // open writes the whole 44-byte header at once, before any data.
  EXPECT_EQ(read_bytes(path).size(), 44u);
  const std::vector<uint8_t> pcm = {0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80};
  w.append(pcm.data(), pcm.size());
  w.append(pcm.data(), 2);
  // After 8 data bytes the RIFF size must read 36 + 8 and the data size 8, before close is called.
  const auto b = read_bytes(path);  // readable while it is still open
  ASSERT_EQ(b.size(), 44u + 8u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(b[4] | (b[5] << 8), 36 + 8);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(b[40] | (b[41] << 8), 8);
  // Byte 24 holds the low 16 bits of the sample rate.
  EXPECT_EQ(b[24] | (b[25] << 8), 16000 & 0xFFFF);
  w.close();
  WavAudio a;
  std::string error;
  ASSERT_TRUE(read_wav(path, a, error)) << error;
  EXPECT_EQ(a.rate, 16000u);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.samples, (std::vector<int16_t>{1, 32767, -32768, 1}));
}

// Stereo frames are interleaved, so {1, 100, 2, 200} yields the first channel {1, 2}. Each refused
// file must also leave an error text.
TEST_F(WavFileTest, TheReaderTakesTheFirstChannelStepsOverOtherChunksAndRefusesWhatIsNotSixteenBitPcm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool ok;
    std::vector<int16_t> samples;
  } cases[] = {
      {"mono", make(1, 1, 16, {5, -5, 7}, false), true, {5, -5, 7}},
      {"stereo, after a LIST chunk of odd size", make(1, 2, 16, {1, 100, 2, 200}, true), true, {1, 2}},
      {"8-bit", make(1, 1, 8, {0, 0}, false), false, {}},
      {"IEEE float", make(3, 1, 16, {0, 0}, false), false, {}},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, {}},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/in.wav";
    write_bytes(path, c.file);
    WavAudio a;
    std::string error;
    EXPECT_EQ(read_wav(path, a, error), c.ok) << c.name << ": " << error;
    if (c.ok) {
      EXPECT_EQ(a.samples, c.samples) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  WavAudio a;
  std::string error;
  // A file that does not exist is refused too.
  EXPECT_FALSE(read_wav(dir_ + "/missing.wav", a, error));
}
