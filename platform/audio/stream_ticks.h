#pragma once
// A time record of a stream's first engine steps, for whoever measures the layer: when the
// server asked for audio, when the client released frames (and whether they were silent), when a
// tick moved a period or passed without one, when the server started playing and when it ran dry.
// Kept only while ZELTO_AUDIO_TICKS names a file, and written there as one line when the stream
// closes. The record holds a fixed number of steps from the start: a late turn at the stream's
// start is what it is for.
#include <cstdint>
#include <vector>

namespace platform::audio {

enum class TickStep : uint8_t { Request, Release, Move, Idle, Started, Underflow };

struct TickRecord {
  uint64_t usec = 0;  // since the stream was made (libpulse's real-time clock)
  TickStep step = TickStep::Request;
  uint32_t ring_frames = 0;  // frames the client had released and the engine not yet moved
  uint32_t value = 0;        // Request: bytes the server may take; Release: frames; else 0
  uint16_t peak = 0;         // Release: the largest 16-bit sample value of the frames
};

class StreamTicks {
 public:
  // Steps beyond this many from the start are not kept (about 10 s of a 10 ms stream).
  static constexpr std::size_t kKeptSteps = 4096;

  // Whether the run asks for the record (false leaves every call below without effect); times
  // count from `now_usec`.
  void open(uint64_t now_usec);
  void add(uint64_t now_usec, TickStep step, uint32_t ring_frames, uint32_t value = 0, uint16_t peak = 0);
  // The record as one line to ZELTO_AUDIO_TICKS, then forgotten.
  void write_out(const char* flow, uint32_t rate);

 private:
  bool on_ = false;
  uint64_t start_usec_ = 0;
  std::vector<TickRecord> records_;
};

// The largest absolute value among `bytes` of 16-bit samples (0 for other sample sizes).
uint16_t peak_of_s16(const uint8_t* data, std::size_t bytes);

}  // namespace platform::audio
