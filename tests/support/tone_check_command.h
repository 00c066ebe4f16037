#pragma once
// The command line of tools/phone-sim/tone_check.py, the rig's judge of a recorded test tone: what
// a recording must hold (frequency, level, length, and no gap inside the tone unless gaps are only
// reported). Every test that judges a tone builds its command here, so the checks stay alike.
#include <string>
#include <vector>

namespace testing_support {

struct ToneExpectation {
  int hz = 0;
  double dbfs = 0.0;
  const char* freq_tolerance = "5";  // Hz
  const char* dbfs_tolerance = "2";  // dB
  const char* min_seconds = "1";
  bool gaps_only_reported = false;  // --allow-gaps: gaps are printed but do not fail the check
};

std::vector<std::string> tone_check_command(const std::string& wav, const ToneExpectation& expected);

}  // namespace testing_support
