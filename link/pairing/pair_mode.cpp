/*
 * Maps a pair mode value to its display text; any value other than auto or manual,
 * PAIR_MODE_INVALID included, gives "Invalid".
 */
#include "link/pairing/pair_mode.h"

namespace zelto::link {

namespace {

constexpr const char* kPairModeAuto = "Auto";
constexpr const char* kPairModeManual = "Manual";
constexpr const char* kPairModeInvalid = "Invalid";

}  // namespace

const char* pair_mode_text(int mode) {
  if (mode == PAIR_MODE_AUTO) return kPairModeAuto;
  if (mode == PAIR_MODE_MANUAL) return kPairModeManual;
  return kPairModeInvalid;
}

}  // namespace zelto::link
