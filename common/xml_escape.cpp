/*
 * Escapes text for XML within a byte limit without splitting a UTF-8 sequence or an entity.
 * utf8_char_length measures one character. utf8_prefix and escape_xml_text stop before the first
 * piece that would pass the limit. escape_xml_chars rewrites a fixed text slot in place.
 */
#include "common/xml_escape.h"

#include <cstring>

namespace zelto::common {

namespace {

struct Entity {
  char ch;
  std::string_view text;
};

constexpr Entity kEntities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"},
};

// UTF-8 lead-byte ranges and the sequence length each announces.
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationBits = 0x80;
struct LeadRange {
  unsigned char first;
  unsigned char last;
  std::size_t length;
};
constexpr LeadRange kLeadRanges[] = {{0xC0, 0xDF, 2}, {0xE0, 0xEF, 3}, {0xF0, 0xF7, 4}};

std::string_view entity_for(char ch) {
  for (const Entity& e : kEntities)
    if (e.ch == ch) return e.text;
  return {};
}

}  // namespace

std::size_t utf8_char_length(std::string_view text, std::size_t pos) {
  // pos must be below text.size().
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  for (const LeadRange& r : kLeadRanges)
    if (lead >= r.first && lead <= r.last) length = r.length;
  // A byte outside the lead ranges counts as one, as do a sequence cut off by the end and one with
  // a bad continuation byte, so a malformed byte is passed on alone.
  if (pos + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[pos + k]) & kContinuationMask) != kContinuationBits) return 1;
  return length;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = utf8_char_length(text, end);
    // With max_bytes 4, "ab" followed by a 3-byte character gives "ab", since 2 + 3 passes 4.
    if (end + n > max_bytes) break;
    end += n;
  }
  return text.substr(0, end);
}

std::string escape_xml_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view entity = entity_for(text[pos]);
    // A character with an entity uses one input byte but adds the entity's length, so '&' costs 5
    // output bytes.
    const std::size_t in_len = entity.empty() ? utf8_char_length(text, pos) : 1;
    const std::string_view piece = entity.empty() ? text.substr(pos, in_len) : entity;
    // Stops at the first piece that does not fit, even if a later, shorter piece would.
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    pos += in_len;
  }
  return out;
}

void escape_xml_chars(char (&slot)[kXmlTextSlotBytes]) {
  const std::string escaped =
      escape_xml_text(std::string_view(slot, strnlen(slot, kXmlTextMaxBytes)), kXmlTextMaxBytes);
  std::memcpy(slot, escaped.data(), escaped.size());
  slot[escaped.size()] = '\0';
}

}  // namespace zelto::common
