#pragma once
// The numbers the UI control channel reads: decimal with an optional minus, or 0x hexadecimal.
// Out-of-range text is refused, never wrapped.
#include <cstdint>
#include <string_view>

namespace platform::ui::control {

// A signed number within [min, max].
bool parse_signed(std::string_view text, int64_t min, int64_t max, int64_t& out);

// A 64-bit word (a message's wparam): 0 to 2^64-1, or a negative number down to INT64_MIN taken as
// its two's complement, as a caller writes WPARAM(-1).
bool parse_word(std::string_view text, uint64_t& out);

}  // namespace platform::ui::control
