#pragma once
// Reading the value that follows an element tag in a phone document, the way every element handler
// of the dispatch reads them.
#include <cstddef>
#include <string_view>

namespace zelto::link {

namespace xml_elements {

inline constexpr char kLineFeed = '\n';

bool contains(std::string_view text, std::string_view word);

// The text after one optional line feed.
std::string_view skip_line_feed(std::string_view text);

// The value up to `end_line` (a closing tag and its line feed), when it has at most `bound`
// characters; a value without such an end or longer than its room is not taken at all.
bool bounded_value(std::string_view after, std::string_view end_line, std::size_t bound, std::string_view* value);

// A decimal number as C reads one: leading white space, a sign, the digits up to the first other
// character; no digits give 0. Saturates at the range of int.
int decimal_value(std::string_view text);

}  // namespace xml_elements

}  // namespace zelto::link
