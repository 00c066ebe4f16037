#pragma once
// What a stream's engine did while it ran, written as one line when the stream closes, for
// whoever measures the layer (the buffer event's cadence against the device period). Nothing is
// written unless ZELTO_AUDIO_TRACE names a file; a failure to write never changes what the
// stream does.
#include <cstdint>
#include <string>

namespace platform::audio {

struct StreamFigures {
  const char* flow = "";          // "render" or "capture"
  std::string endpoint;
  uint32_t rate = 0;
  uint32_t period_frames = 0;
  uint64_t running_usec = 0;      // between start and stop, summed over the stream's runs
  uint64_t events = 0;            // buffer events set while running
  uint64_t periods_moved = 0;     // ticks that moved a period
};

void write_stream_figures(const StreamFigures& figures);

}  // namespace platform::audio
