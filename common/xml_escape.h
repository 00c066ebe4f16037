#pragma once
// XML escaping of texts that come from outside the program (the UC client's caller texts and
// sign-in data, the pairing code): the five characters & < > " ' become their predefined entities.
// Cuts never split an entity or a multi-byte UTF-8 character.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::common {

// The fixed text slot of the sign-in relay and the display texts: at most 511 bytes and a zero.
inline constexpr std::size_t kXmlTextSlotBytes = 512;
inline constexpr std::size_t kXmlTextMaxBytes = kXmlTextSlotBytes - 1;

// Bytes of the character that starts at `pos`: the length a UTF-8 lead byte announces when that
// many continuation bytes follow within `text`, otherwise 1 (a stray or broken byte stands alone).
std::size_t utf8_char_length(std::string_view text, std::size_t pos);

// The longest prefix of `text` of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` escaped, stopping before the first character or entity that would make the result longer
// than `max_bytes`.
std::string escape_xml_text(std::string_view text, std::size_t max_bytes);

// Escapes the zero-terminated text of one slot in place (a slot without a zero within its 512
// bytes is taken as its first 511). The result is at most 511 bytes and zero-terminated.
void escape_xml_chars(char (&slot)[kXmlTextSlotBytes]);

}  // namespace zelto::common
