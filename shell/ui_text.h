#pragma once
// Texts of the user interface are written in the Windows ANSI code page 1252; the UI backend takes
// UTF-8.
#include <string>
#include <string_view>

namespace zelto::shell {

// Ellipsis of code page 1252.
inline constexpr char kCp1252Ellipsis = '\x85';

std::string cp1252_to_utf8(std::string_view text);

}  // namespace zelto::shell
