/*
 * Reads and writes 16-bit PCM RIFF/WAVE files. read_wav walks the chunks after the 12-byte RIFF
 * header, takes the layout from a fmt chunk that must come before the data chunk, and keeps the
 * first sample of each frame. WavWriter writes a 44-byte header at open. After every append it
 * seeks back to rewrite the RIFF and data sizes and flushes, so the file's sizes track the data
 * written so far.
 */
#include "wav_file.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vbus {

namespace {

constexpr int kBitsPerByte = 8;
constexpr std::size_t kChunkHeader = 8;  // four-character id, 32-bit size
constexpr std::size_t kRiffHeader = 12;  // "RIFF", size, "WAVE"
constexpr std::size_t kFmtPcmSize = 16;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint16_t kBitsPerSample = 16;
constexpr std::size_t kBytesPerSample = 2;
constexpr std::size_t kCanonicalHeader = 44;
constexpr long kRiffSizeAt = 4;
constexpr long kDataSizeAt = 40;
// The RIFF size counts everything after its own field: "WAVE", the fmt chunk, the data header.
constexpr uint32_t kRiffSizeOverhead = kCanonicalHeader - kChunkHeader;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << kBitsPerByte) | (p[2] << (2 * kBitsPerByte))) |
         (static_cast<uint32_t>(p[3]) << (3 * kBitsPerByte));
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << kBitsPerByte)); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (kBitsPerByte * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> kBitsPerByte);
}

}  // namespace

bool read_wav(const std::string& path, WavAudio& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < kRiffHeader || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    error = path + " is no RIFF/WAVE file";
    return false;
  }
  bool have_format = false;
  uint16_t block_align = 0;
  // The walk stops when fewer than 8 bytes remain for a chunk header; a size reaching past the end
  // is cut to what the file holds.
  for (std::size_t at = kRiffHeader; at + kChunkHeader <= b.size();) {
    const uint8_t* chunk = b.data() + at;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = at + kChunkHeader;
    const std::size_t available = std::min(size, b.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A fmt chunk too short for the 16 PCM fields ends the walk, which then reports a missing
      // format.
      if (available < kFmtPcmSize) break;
      const uint16_t format = le16(b.data() + body);
      out.channels = le16(b.data() + body + 2);
      out.rate = le32(b.data() + body + 4);
      // block_align must equal channels × 2, e.g. 4 for stereo, and is the step between frames
      // when the data is read.
      block_align = le16(b.data() + body + 12);
      const uint16_t bits = le16(b.data() + body + 14);
      if ((format != kFormatPcm && format != kFormatExtensible) || bits != kBitsPerSample || out.channels == 0 ||
          block_align != out.channels * kBytesPerSample) {
        error = path + " is not 16-bit PCM";
        return false;
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) break;
      out.samples.clear();
      // Reads only the first sample of each frame, so stereo gives every other 16-bit value; a
      // trailing partial frame is dropped.
      for (std::size_t s = 0; s + block_align <= available; s += block_align) {
        out.samples.push_back(static_cast<int16_t>(le16(b.data() + body + s)));
      }
      return true;
    }
    // A chunk of size 5 takes one pad byte, so the next header starts 8 + 5 + 1 = 14 bytes past
    // at.
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  error = path + " has no format chunk before its data chunk";
  return false;
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, uint32_t rate, uint16_t channels) {
  close();
  file_ = std::fopen(path.c_str(), "wbe");
  if (file_ == nullptr) return false;
  // Zero-filled, so the size fields at 4 and 40 are 0 until write_sizes fills them.
  std::array<uint8_t, kCanonicalHeader> h{};
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, kFmtPcmSize);
  put16(h.data() + 20, kFormatPcm);
  put16(h.data() + 22, channels);
  put32(h.data() + 24, rate);
  // Byte rate and block align follow from 2 bytes per sample: 48000 Hz stereo gives 192000 bytes
  // per second and 4-byte frames.
  put32(h.data() + 28, static_cast<uint32_t>(rate * channels * kBytesPerSample));
  put16(h.data() + 32, static_cast<uint16_t>(channels * kBytesPerSample));
  put16(h.data() + 34, kBitsPerSample);
  std::memcpy(h.data() + 36, "data", 4);
  data_bytes_ = 0;
  std::fwrite(h.data(), 1, h.size(), file_);
  write_sizes();
  return true;
}

void WavWriter::append(const uint8_t* pcm, std::size_t bytes) {
  if (file_ == nullptr || bytes == 0) return;
  // write_sizes leaves the position inside the header, so each append seeks to the end first.
  std::fseek(file_, 0, SEEK_END);
  std::fwrite(pcm, 1, bytes, file_);
  data_bytes_ += static_cast<uint32_t>(bytes);
  write_sizes();
}

void WavWriter::write_sizes() {
  std::array<uint8_t, 4> v{};
  // The RIFF size is 36 plus the data bytes: 1000 data bytes give 1036, and the data chunk's size
  // is 1000.
  put32(v.data(), kRiffSizeOverhead + data_bytes_);
  std::fseek(file_, kRiffSizeAt, SEEK_SET);
  std::fwrite(v.data(), 1, v.size(), file_);
  put32(v.data(), data_bytes_);
  std::fseek(file_, kDataSizeAt, SEEK_SET);
  std::fwrite(v.data(), 1, v.size(), file_);
  // Flushing after each update keeps the sizes on disk in step with the samples written.
  std::fflush(file_);
}

void WavWriter::close() {
  // The sizes are already written, so closing only releases the file; resetting file_ makes a
  // second call, from open or the destructor, do nothing.
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace vbus
