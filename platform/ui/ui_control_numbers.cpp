#include "platform/ui/ui_control_numbers.h"

#include <charconv>
#include <optional>

namespace platform::ui::control {

namespace {

// A number of the channel: decimal with an optional minus, or 0x hexadecimal. The magnitude is
// kept apart from the sign so that no value is negated or narrowed before its range is checked.
struct Number {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<Number> parse_number(std::string_view text) {
  Number n;
  if (!text.empty() && text.front() == '-') {
    n.negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n.magnitude, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The magnitude of the most negative 64-bit number.
constexpr uint64_t kInt64MinMagnitude = uint64_t{1} << 63;

}  // namespace

// Within [min, max]; anything outside is refused, never wrapped.
bool parse_signed(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  const std::optional<Number> n = parse_number(text);
  if (!n) return false;
  int64_t value = 0;
  if (n->negative) {
    if (n->magnitude > kInt64MinMagnitude) return false;
    // Negated as an unsigned word: the magnitude of INT64_MIN has no positive int64 form.
    value = static_cast<int64_t>(uint64_t{0} - n->magnitude);
  } else {
    if (n->magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(n->magnitude);
  }
  if (value < min || value > max) return false;
  out = value;
  return true;
}

static_assert(sizeof(uintptr_t) == sizeof(uint64_t), "a wparam is a 64-bit word");

// Negative numbers are taken as their two's complement.
bool parse_word(std::string_view text, uint64_t& out) {
  const std::optional<Number> n = parse_number(text);
  if (!n) return false;
  if (n->negative && n->magnitude > kInt64MinMagnitude) return false;
  out = n->negative ? uint64_t{0} - n->magnitude : n->magnitude;
  return true;
}

}  // namespace platform::ui::control
