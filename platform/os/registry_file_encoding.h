#pragma once
// The two encodings a registry file comes in: UTF-8 (with or without a byte order mark) and
// UTF-16LE with its mark, which the Windows registry editor writes when it exports. Text is kept
// as UTF-8 in memory and written back in the encoding it was read in.
// Private to platform/os/registry*.cpp.
#include <string>
#include <string_view>

namespace platform::regfile {

constexpr std::string_view kUtf16LeMark = "\xFF\xFE";

// Whether the bytes start with UTF-16LE's byte order mark.
bool has_utf16le_mark(std::string_view bytes);
// Whether the bytes read as UTF-16LE text that lacks its mark: a zero byte after every ASCII
// character of the first line, which no UTF-8 registry file has.
bool looks_like_unmarked_utf16le(std::string_view bytes);
// UTF-16LE (without the mark) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
// UTF-8 to UTF-16LE (without the mark); a byte that starts no character becomes U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

}  // namespace platform::regfile
