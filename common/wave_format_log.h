#pragma once
// print_wave_format: one log line per field of a wave format. Norvex and the service write the
// same fields with slightly different texts and levels, so each passes its own table.
#include <array>
#include <cstdint>

#include "platform/audio/wave_format.h"

namespace zelto::common {

struct WaveFormatLogLine {
  const char* format;  // printf format of the line, with its line end
  uint32_t level;
};

// In field order: tag, channels, rate, byte rate, block align, bits, extension size.
using WaveFormatLogTable = std::array<WaveFormatLogLine, 7>;

void print_wave_format(const platform::audio::WaveFormat& format, const WaveFormatLogTable& table);

}  // namespace zelto::common
