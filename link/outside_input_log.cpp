/*
 * Builds the suffix counting left-out lines; value-initialization leaves it empty for zero.
 */
#include "link/outside_input_log.h"

#include <cstdio>

LeftOutSuffix left_out_suffix(uint64_t left_out) {
  LeftOutSuffix s{};
  if (left_out > 0) std::snprintf(s.text, sizeof s.text, " (%llu left out)", static_cast<unsigned long long>(left_out));
  return s;
}
