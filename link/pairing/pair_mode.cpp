#include "link/pairing/pair_mode.h"

#include <algorithm>
#include <cstring>
#include <mutex>

std::atomic<int> pair_mode{PAIR_MODE_AUTO};

namespace {

constexpr const char* kPairModeAuto = "Auto";
constexpr const char* kPairModeManual = "Manual";
constexpr const char* kPairModeInvalid = "Invalid";

// The code and the one lock that guards it.
struct PairCode {
  std::mutex lock;
  char buf[kPairCodeBytes] = {};
};
PairCode& cached_code() {
  static PairCode code;
  return code;
}

}  // namespace

const char* pair_mode_text(int mode) {
  if (mode == PAIR_MODE_AUTO) return kPairModeAuto;
  if (mode == PAIR_MODE_MANUAL) return kPairModeManual;
  return kPairModeInvalid;
}

std::string get_pair_code() {
  PairCode& c = cached_code();
  std::lock_guard<std::mutex> guard(c.lock);
  return std::string(c.buf, strnlen(c.buf, kPairCodeBytes));
}

void set_pair_code(std::string_view code) {
  PairCode& c = cached_code();
  std::lock_guard<std::mutex> guard(c.lock);
  std::memset(c.buf, 0, sizeof c.buf);
  std::memcpy(c.buf, code.data(), std::min(code.size(), kPairCodeBytes - 1));
}
