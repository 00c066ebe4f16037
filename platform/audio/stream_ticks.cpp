/*
 * Records up to kKeptSteps timed steps of a stream's engine when ZELTO_AUDIO_TICKS names a file,
 * and writes them as one JSON line of rows through append_trace_line.
 */
#include "platform/audio/stream_ticks.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/audio/stream_figures.h"

namespace platform::audio {

namespace {

constexpr const char* kTraceVariable = "ZELTO_AUDIO_TICKS";
constexpr const char* kStepNames[] = {"request", "release", "move", "idle", "started", "underflow"};

}  // namespace

void StreamTicks::open(uint64_t now_usec) {
  const char* path = std::getenv(kTraceVariable);
  // The variable is read on each open, so a change takes effect only for streams opened
  // afterwards.
  on_ = path != nullptr && *path != '\0';
  start_usec_ = now_usec;
  records_.clear();
  if (on_) records_.reserve(kKeptSteps);
}

void StreamTicks::add(uint64_t now_usec, TickStep step, uint32_t ring_frames, uint32_t value, uint16_t peak) {
  // Steps past the cap are dropped, not wrapped, so the earliest ones are kept.
  if (!on_ || records_.size() >= kKeptSteps) return;
  // Times are relative to open; a clock reading earlier than the start becomes 0.
  records_.push_back({now_usec >= start_usec_ ? now_usec - start_usec_ : 0, step, ring_frames, value, peak});
}

void StreamTicks::write_out(const char* flow, uint32_t rate) {
  if (!on_ || records_.empty()) return;
  // Rows of [usec, step, ring frames, value, peak].
  std::string line = std::string("{\"event\":\"audio_stream_ticks\",\"flow\":\"") + flow +
                     "\",\"rate\":" + std::to_string(rate) + ",\"steps\":[";
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const TickRecord& r = records_[i];
    if (i > 0) line += ',';
    // The step's enum value indexes kStepNames, so the two must stay in the same order.
    line += "[" + std::to_string(r.usec) + ",\"" + kStepNames[static_cast<int>(r.step)] + "\"," +
            std::to_string(r.ring_frames) + "," + std::to_string(r.value) + "," + std::to_string(r.peak) + "]";
  }
  line += "]}\n";
  // Clearing lets a later run write a fresh line.
  records_.clear();
  append_trace_line(kTraceVariable, line);
}

uint16_t peak_of_s16(const uint8_t* data, std::size_t bytes) {
  int peak = 0;
  // Reads 16-bit samples in native byte order; an odd trailing byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t s;
    std::memcpy(&s, data + i, sizeof s);
    // Computed in int, so -32768 gives 32768 without overflow.
    const int a = s < 0 ? -static_cast<int>(s) : s;
    if (a > peak) peak = a;
  }
  return static_cast<uint16_t>(peak > UINT16_MAX ? UINT16_MAX : peak);
}

}  // namespace platform::audio
