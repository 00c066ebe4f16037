/*
 * Keeps one throttle per kind of line, indexed by the kind's enum value, and writes a line only
 * when that kind's throttle admits it, with the throttle's note of lines left out appended.
 */
#include "busdriver/outside_lines.h"

namespace busdriver {

OutsideLines::OutsideLines(Log log) : log_(std::move(log)) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(OutsideLine::kCount); ++i) {
    lines_.push_back(std::make_unique<zelto::common::ThrottledLine>(kImporterLineBurst, kImporterLineEvery,
                                                                    kImporterLineMaxPerSecond));
  }
}

void OutsideLines::write(OutsideLine kind, const std::string& line) {
  auto& throttle = *lines_.at(static_cast<std::size_t>(kind));
  if (throttle.admit()) log_(line + throttle.note());
}

}  // namespace busdriver
