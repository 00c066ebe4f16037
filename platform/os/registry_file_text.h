#pragma once
// The lexical pieces that the registry file's lines, values and key lookups share: its special
// characters, case-insensitive ASCII comparison and blank trimming, and the syntax of one value.
// Private to platform/os/registry_file*.cpp.
#include <string>
#include <string_view>

#include "platform/os/registry_file.h"

namespace platform::regfile {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr char kDefaultValueName = '@';
constexpr char kKeySeparator = '\\';
constexpr char kContinuation = '\\';

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One value line's text (continuations joined) as name and data; false when it is none.
bool parse_value(std::string_view text, Value& value);
// A value as a line of the file, its hex lists wrapped as regedit wraps them.
std::string format_value(const Value& v);

}  // namespace platform::regfile
