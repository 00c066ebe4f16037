#include "link/pairing/pair_mode.h"

#include "link/pairing/pairing_session.h"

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

std::string get_pair_code() { return pairing_session().pair_code(); }

void set_pair_code(std::string_view code) { pairing_session().set_pair_code(code); }

}  // namespace zelto::link
