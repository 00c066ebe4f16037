// The syntax of one value: "name"= or @= followed by a quoted string, dword:, or a hex list.
#include <cstdio>
#include <vector>

#include "platform/os/registry_file_text.h"

namespace platform::regfile {

namespace {

// Matched case-insensitively by istarts_with in parse_data; format_value always writes it in lower
// case.
constexpr std::string_view kDwordPrefix = "dword:";
// A bare "hex:" is REG_BINARY, while "hex(N):" carries the type N in hexadecimal digits.
constexpr std::string_view kHexPrefix = "hex";
// Hex lists are wrapped as regedit exports them: lines of at most 80 columns, each continued
// line indented by two spaces.
constexpr size_t kHexLineWidth = 77;
constexpr std::string_view kContinuationIndent = "  ";
// Eight digits fill the four bytes that dword_bytes stores, and parse_hex_number refuses longer
// text instead of shifting bits out.
constexpr size_t kMaxDwordDigits = 8;
// One byte is one or two digits, so an item such as "100" fails the whole list.
constexpr size_t kMaxByteDigits = 2;
constexpr int kBitsPerByte = 8;
constexpr size_t kDwordBytes = 4;

// Takes digits in either case, for example 'B' lowers to 'b' and gives 11; any other character
// gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes 1 to max_digits digits with no sign or "0x", four bits per digit: "1f" gives (1 << 4) | 15
// = 31. On failure out is left unchanged.
bool parse_hex_number(std::string_view s, size_t max_digits, Dword& out) {
  if (s.empty() || s.size() > max_digits) return false;
  Dword v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<Dword>(d);
  }
  out = v;
  return true;
}

// A quoted string starting at s[pos]; only \\ and \" are escapes, any other backslash is kept.
bool parse_quoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  while (pos < s.size()) {
    char c = s[pos];
    // An escape only when the backslash is followed by another backslash or a quote. A backslash
    // at the end, or one before any other character, is copied as it stands.
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
      out += s[pos + 1];
      pos += 2;
    } else if (c == '"') {
      ++pos;
      // pos now stands just past the closing quote, so the caller can check what follows it.
      return true;
    } else {
      out += c;
      ++pos;
    }
  }
  // There was no closing quote.
  return false;
}

// The inverse of parse_quoted: every backslash and quote gets a backslash in front, so a\b becomes
// "a\\b" and reads back as a\b.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// "aa,bb,cc" with blanks anywhere, a trailing comma and a final continuation mark allowed.
bool parse_hex_bytes(std::string_view s, std::vector<uint8_t>& out) {
  std::string compact;
  for (char c : s) {
    if (!is_blank(c)) compact += c;
  }
  // With blanks gone, "aa, bb,\" becomes "aa,bb,", and a trailing continuation mark is dropped.
  if (!compact.empty() && compact.back() == kContinuation) compact.pop_back();
  size_t pos = 0;
  // Bytes are appended to out. An empty item, as in "aa,,bb", fails. A trailing comma leaves pos
  // at the end and stops the loop, and an empty list gives no bytes, so "hex:" is an empty value.
  while (pos < compact.size()) {
    size_t comma = compact.find(',', pos);
    size_t end = comma == std::string::npos ? compact.size() : comma;
    Dword byte = 0;
    if (!parse_hex_number(std::string_view(compact).substr(pos, end - pos), kMaxByteDigits, byte)) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(byte));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Little-endian, low byte first: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> dword_bytes(Dword v) {
  std::vector<uint8_t> out(kDwordBytes);
  for (size_t i = 0; i < kDwordBytes; ++i) out[i] = static_cast<uint8_t>(v >> (kBitsPerByte * i));
  return out;
}

// Reads data[0] to data[3], so data needs at least four bytes; format_value checks for exactly
// four.
Dword dword_value(const std::vector<uint8_t>& data) {
  Dword v = 0;
  for (size_t i = 0; i < kDwordBytes; ++i) v |= static_cast<Dword>(data[i]) << (kBitsPerByte * i);
  return v;
}

// The first characters choose the type: a quote gives REG_SZ, "dword:" gives REG_DWORD, and "hex"
// gives binary or the type written in parentheses.
bool parse_data(std::string_view data, Value& value) {
  if (data.empty()) return false;
  if (data.front() == '"') {
    size_t pos = 0;
    std::string text;
    // Nothing but blanks may follow the closing quote.
    if (!parse_quoted(data, pos, text) || !trim(data.substr(pos)).empty()) return false;
    value.type = kRegSz;
    value.data.assign(text.begin(), text.end());
    // Stored with its terminating zero: "ab" becomes 61 62 00.
    value.data.push_back(0);
    return true;
  }
  if (istarts_with(data, kDwordPrefix)) {
    Dword v = 0;
    if (!parse_hex_number(trim(data.substr(kDwordPrefix.size())), kMaxDwordDigits, v)) return false;
    value.type = kRegDword;
    value.data = dword_bytes(v);
    return true;
  }
  if (!istarts_with(data, kHexPrefix)) return false;
  std::string_view rest = data.substr(kHexPrefix.size());
  Dword type = kRegBinary;
  // For example hex(7): gives type 7 and hex(b): gives type 11.
  if (!rest.empty() && rest.front() == '(') {
    size_t close = rest.find(')');
    if (close == std::string_view::npos || !parse_hex_number(rest.substr(1, close - 1), kMaxDwordDigits, type)) {
      return false;
    }
    rest = rest.substr(close + 1);
  }
  // The colon must come straight after "hex" or after ")".
  if (rest.empty() || rest.front() != ':') return false;
  value.type = type;
  return parse_hex_bytes(rest.substr(1), value.data);
}

// column counts the characters on the current line, beginning after the prefix. Before an item
// that, with room for a continuation mark, would pass 77 columns, the line ends with "\" and the
// next line starts indented by two spaces. At column 75, the item "ab," gives 75 + 3 + 1 > 77 and
// wraps. The first item is never wrapped.
std::string hex_list(std::string prefix, const std::vector<uint8_t>& data) {
  std::string out = std::move(prefix);
  size_t column = out.size();
  for (size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    std::string item = byte;
    if (i + 1 < data.size()) item += ',';
    // +1 leaves room for the continuation mark.
    if (i > 0 && column + item.size() + 1 > kHexLineWidth) {
      out += kContinuation;
      out += '\n';
      out += kContinuationIndent;
      column = kContinuationIndent.size();
    }
    out += item;
    column += item.size();
  }
  return out;
}

// Whether string data can be written as "text" and read back as the same bytes.
bool fits_text(const std::vector<uint8_t>& data, std::string& text) {
  size_t n = data.size();
  // One trailing zero is the terminator and is not written. A zero byte, CR or LF earlier in the
  // data cannot sit in a one-line quoted string, so such data falls back to a hex list.
  if (n > 0 && data[n - 1] == 0) --n;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') return false;
  }
  text.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

}  // namespace

// Expects non-empty text, because its first character is read before any size check. @ names the
// default value and leaves value.name as it was; any other name must be a quoted string.
bool parse_value(std::string_view text, Value& value) {
  size_t pos = 0;
  if (text.front() == kDefaultValueName) {
    pos = 1;
  } else if (!parse_quoted(text, pos, value.name)) {
    return false;
  }
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '=') return false;
  return parse_data(trim(text.substr(pos + 1)), value);
}

// Uses the most readable form that round-trips: a quoted string for REG_SZ that fits_text accepts,
// dword: for a four-byte REG_DWORD, and otherwise a hex list.
std::string format_value(const Value& v) {
  // An empty name is written as @, which parse_value reads back as the default value.
  std::string head = v.name.empty() ? std::string(1, kDefaultValueName) : quote(v.name);
  head += '=';
  std::string text;
  if (v.type == kRegSz && fits_text(v.data, text)) return head + quote(text);
  if (v.type == kRegDword && v.data.size() == kDwordBytes) {
    char digits[16];
    // Eight lowercase digits, so 255 is written as dword:000000ff.
    std::snprintf(digits, sizeof digits, "%08x", dword_value(v.data));
    return head + std::string(kDwordPrefix) + digits;
  }
  head += kHexPrefix;
  if (v.type != kRegBinary) {
    char type[16];
    // The type in lowercase hex, so 11 becomes hex(b):, which parse_data reads back as hex digits.
    std::snprintf(type, sizeof type, "(%x)", v.type);
    head += type;
  }
  head += ':';
  return hex_list(std::move(head), v.data);
}

}  // namespace platform::regfile
