/*
 * Helpers the element handlers use to read values: a substring test, skipping one line feed,
 * taking a value that ends at a closing line within a bound, and a saturating decimal parse.
 */
#include "link/xml/xml_element_values.h"

#include <cctype>
#include <climits>

namespace zelto::link {

namespace xml_elements {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string_view skip_line_feed(std::string_view text) {
  if (!text.empty() && text.front() == kLineFeed) text.remove_prefix(1);
  return text;
}

bool bounded_value(std::string_view after, std::string_view end_line, std::size_t bound, std::string_view* value) {
  const std::size_t end = after.find(end_line);
  // The value's length is the offset of end_line, so a value of exactly `bound` characters is
  // still taken.
  if (end == std::string_view::npos || end > bound) return false;
  *value = after.substr(0, end);
  return true;
}

int decimal_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // A sign is used only when it comes before the first digit: "  +12abc" gives 12 and "-" alone
  // gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    // Clamping at INT_MAX + 1 keeps n from overflowing on long digit runs and leaves room for
    // INT_MIN: "-2147483648" gives INT_MIN, and "99999999999" gives INT_MAX.
    if (n > static_cast<long long>(INT_MAX) + 1) {
      n = static_cast<long long>(INT_MAX) + 1;
    }
  }
  // n is at most INT_MAX + 1 here, so -n always fits in int.
  if (negative) return static_cast<int>(-n);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace xml_elements

}  // namespace zelto::link
