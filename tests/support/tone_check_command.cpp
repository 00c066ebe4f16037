/*
 * Builds the argument list that runs tone_check.py under /usr/bin/python3 on one recording, each
 * expectation passed as an option.
 */
#include "tests/support/tone_check_command.h"

namespace testing_support {

std::vector<std::string> tone_check_command(const std::string& wav, const ToneExpectation& expected) {
  // hz and dbfs go through std::to_string, so -12.0 dBFS becomes "-12.000000"; the tolerances and
  // minimum length are passed as the strings given.
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/tone_check.py",
                                wav,
                                "--expect-freq",
                                std::to_string(expected.hz),
                                "--freq-tol",
                                expected.freq_tolerance,
                                "--expect-dbfs",
                                std::to_string(expected.dbfs),
                                "--dbfs-tol",
                                expected.dbfs_tolerance,
                                "--min-seconds",
                                expected.min_seconds};
  if (expected.gaps_only_reported) argv.push_back("--allow-gaps");
  return argv;
}

}  // namespace testing_support
