/*
 * Writes one log line per wave-format field. Each line uses the level and format of the table
 * entry at the same position, in the table's fixed order.
 */
#include "common/wave_format_log.h"

#include "common/log.h"

namespace zelto::common {

void print_wave_format(const platform::audio::WaveFormat& f, const WaveFormatLogTable& t) {
  // The tag is passed as unsigned and every other field as int, so each format must match: %u for
  // the tag, %d for the rate.
  log_msg(t[0].level, t[0].format, static_cast<unsigned>(f.format_tag));
  log_msg(t[1].level, t[1].format, static_cast<int>(f.channels));
  log_msg(t[2].level, t[2].format, static_cast<int>(f.samples_per_sec));
  log_msg(t[3].level, t[3].format, static_cast<int>(f.avg_bytes_per_sec));
  log_msg(t[4].level, t[4].format, static_cast<int>(f.block_align));
  log_msg(t[5].level, t[5].format, static_cast<int>(f.bits_per_sample));
  log_msg(t[6].level, t[6].format, static_cast<int>(f.cb_size));
}

}  // namespace zelto::common
