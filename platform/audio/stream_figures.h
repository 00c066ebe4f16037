#pragma once
// What a stream's engine did while it ran, written as one line when the stream closes, for
// whoever measures the layer (the buffer event's cadence against the device period). Nothing is
// written unless ZELTO_AUDIO_TRACE names a file; a failure to write never changes what the
// stream does.
#include <cstdint>
#include <string>

namespace platform::audio {

struct StreamFigures {
  const char* flow = "";  // "render" or "capture"
  std::string endpoint;
  uint32_t rate = 0;
  uint32_t period_frames = 0;
  uint64_t running_usec = 0;   // between start and stop, summed over the stream's runs
  uint64_t events = 0;         // buffer events set while running
  uint64_t periods_moved = 0;  // ticks that moved a period
  uint64_t underflows = 0;     // render: times the server ran out of the stream's audio while it ran
};

void write_stream_figures(const StreamFigures& figures);

// Appends `line` to the file the environment variable `variable` names, in one write; nothing
// when it names none, and a failure changes nothing else (errno included).
void append_trace_line(const char* variable, const std::string& line);

}  // namespace platform::audio
