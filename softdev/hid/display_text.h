#pragma once
// Texts the UC client shows on a phone display (caller name and number, call status, the local
// user), which the phone is sent as caller-text requests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelto::softdev {

// UTF-16 code units to UTF-8, up to the first zero unit; an unpaired surrogate becomes U+FFFD.
// The result is cut before the first character that would make it longer than `max_bytes`.
std::string utf16_to_utf8(std::span<const uint16_t> units, std::size_t max_bytes);

}  // namespace zelto::softdev
