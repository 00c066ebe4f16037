#pragma once
// RIFF/WAVE files of 16-bit PCM, as the UC client plays them into the speaker stream and records
// the microphone stream. Reading takes any 16-bit PCM file and keeps its first channel; writing
// makes a canonical 44-byte header whose sizes are filled in as the data grows.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vbus {

struct WavAudio {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // the first channel
};

// nullopt-like: false with a reason when the file is not 16-bit PCM WAVE.
bool read_wav(const std::string& path, WavAudio& out, std::string& error);

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, uint32_t rate, uint16_t channels);
  // Appends little-endian 16-bit samples (as they come from the bus) and updates the sizes.
  void append(const uint8_t* pcm, std::size_t bytes);
  void close();
  uint32_t data_bytes() const { return data_bytes_; }

 private:
  void write_sizes();
  std::FILE* file_ = nullptr;
  uint32_t data_bytes_ = 0;
};

}  // namespace vbus
