#include "platform/os/registry_file.h"

#include <cstdio>

namespace platform::regfile {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderOld = "REGEDIT4";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kDwordPrefix = "dword:";
constexpr std::string_view kHexPrefix = "hex";
constexpr char kDefaultValueName = '@';
constexpr char kCommentStart = ';';
constexpr char kKeySeparator = '\\';
constexpr char kContinuation = '\\';
// Hex lists are wrapped as regedit exports them: lines of at most 80 columns, each continued
// line indented by two spaces.
constexpr size_t kHexLineWidth = 77;
constexpr std::string_view kContinuationIndent = "  ";
constexpr size_t kMaxDwordDigits = 8;
constexpr size_t kMaxByteDigits = 2;
constexpr int kBitsPerByte = 8;
constexpr size_t kDwordBytes = 4;

struct HiveName {
  std::string_view name;
  Hive hive;
};
// The first name of each hive is the one written.
constexpr HiveName kHiveNames[] = {
    {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
    {"HKEY_CURRENT_USER", Hive::CurrentUser},
    {"HKLM", Hive::LocalMachine},
    {"HKCU", Hive::CurrentUser},
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
      out += s[pos + 1];
      pos += 2;
    } else if (c == '"') {
      ++pos;
      return true;
    } else {
      out += c;
      ++pos;
    }
  }
  return false;
}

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
  if (!compact.empty() && compact.back() == kContinuation) compact.pop_back();
  size_t pos = 0;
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

std::vector<uint8_t> dword_bytes(Dword v) {
  std::vector<uint8_t> out(kDwordBytes);
  for (size_t i = 0; i < kDwordBytes; ++i) out[i] = static_cast<uint8_t>(v >> (kBitsPerByte * i));
  return out;
}

Dword dword_value(const std::vector<uint8_t>& data) {
  Dword v = 0;
  for (size_t i = 0; i < kDwordBytes; ++i) v |= static_cast<Dword>(data[i]) << (kBitsPerByte * i);
  return v;
}

bool parse_data(std::string_view data, Value& value) {
  if (data.empty()) return false;
  if (data.front() == '"') {
    size_t pos = 0;
    std::string text;
    if (!parse_quoted(data, pos, text) || !trim(data.substr(pos)).empty()) return false;
    value.type = kRegSz;
    value.data.assign(text.begin(), text.end());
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
  if (!rest.empty() && rest.front() == '(') {
    size_t close = rest.find(')');
    if (close == std::string_view::npos ||
        !parse_hex_number(rest.substr(1, close - 1), kMaxDwordDigits, type)) {
      return false;
    }
    rest = rest.substr(close + 1);
  }
  if (rest.empty() || rest.front() != ':') return false;
  value.type = type;
  return parse_hex_bytes(rest.substr(1), value.data);
}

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

std::string_view strip_trailing_separators(std::string_view key) {
  while (!key.empty() && key.back() == kKeySeparator) key.remove_suffix(1);
  return key;
}

bool parse_section(std::string_view text, Line& line) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  // "[-KEY]" deletes a key when a file is imported; it names no key to keep values in.
  if (inner.empty() || inner.front() == '-') return false;
  size_t sep = inner.find(kKeySeparator);
  std::string_view hive = inner.substr(0, sep);
  line.hive.reset();
  for (const HiveName& h : kHiveNames) {
    if (iequals(h.name, hive)) {
      line.hive = h.hive;
      break;
    }
  }
  line.key = sep == std::string_view::npos
                 ? std::string()
                 : std::string(strip_trailing_separators(inner.substr(sep + 1)));
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text, bool& crlf) {
  std::vector<std::string_view> out;
  crlf = false;
  bool first_end = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Carriage returns before a line end are part of the line end, however many there are (a
    // file edited on both systems), so that writing the file in one style changes no line.
    bool cr = !line.empty() && line.back() == '\r';
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl != std::string_view::npos && first_end) {
      crlf = cr;
      first_end = false;
    }
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool starts_entry(std::string_view content) {
  return !content.empty() &&
         (content.front() == '[' || content.front() == '"' || content.front() == kDefaultValueName);
}

bool section_matches(const Line& line, Hive hive, std::string_view key) {
  return line.kind == Line::Kind::Section && line.hive == hive && iequals(line.key, key);
}

std::string_view hive_name(std::optional<Hive> hive) {
  for (const HiveName& h : kHiveNames) {
    if (h.hive == hive) return h.name;
  }
  return {};
}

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
  if (n > 0 && data[n - 1] == 0) --n;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') return false;
  }
  text.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

std::string format_value(const Value& v) {
  std::string head = v.name.empty() ? std::string(1, kDefaultValueName) : quote(v.name);
  head += '=';
  std::string text;
  if (v.type == kRegSz && fits_text(v.data, text)) return head + quote(text);
  if (v.type == kRegDword && v.data.size() == kDwordBytes) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", dword_value(v.data));
    return head + std::string(kDwordPrefix) + digits;
  }
  head += kHexPrefix;
  if (v.type != kRegBinary) {
    char type[16];
    std::snprintf(type, sizeof type, "(%x)", v.type);
    head += type;
  }
  head += ':';
  return hex_list(std::move(head), v.data);
}

std::string format_line(const Line& line) {
  switch (line.kind) {
    case Line::Kind::Header:
      return std::string(kHeader);
    case Line::Kind::Section: {
      std::string out = "[" + std::string(hive_name(line.hive));
      if (!line.key.empty()) out += kKeySeparator + line.key;
      return out + "]";
    }
    case Line::Kind::Value:
      return format_value(line.value);
    default:
      return line.raw;
  }
}

// Values after a line that looks like a section but is none were left unparsed, so only real
// sections delimit the values of a key.
bool is_section(const Line& line) { return line.kind == Line::Kind::Section; }

bool is_blank_line(const Line& line) {
  return line.kind == Line::Kind::Other && !line.generated && trim(line.raw).empty();
}

}  // namespace

std::string_view normalise_key(std::string_view key) { return strip_trailing_separators(key); }

bool writable_key(std::string_view key) {
  key = normalise_key(key);
  if (key.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t sep = key.find(kKeySeparator, start);
    if ((sep == std::string_view::npos ? key.size() : sep) == start) return false;  // empty part
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool writable_name(std::string_view name) {
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Document parse(std::string_view text) {
  Document doc;
  // Files saved by Windows editors may start with a byte order mark; it is no part of the first
  // line, and is written back as it was found.
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    text.remove_prefix(kUtf8Bom.size());
    doc.bom = true;
  }
  std::vector<std::string_view> physical = split_lines(text, doc.crlf);
  bool in_section = false;
  for (size_t i = 0; i < physical.size(); ++i) {
    Line line;
    line.raw = std::string(physical[i]);
    std::string_view content = trim(physical[i]);
    if (content.empty() || content.front() == kCommentStart) {
      // kept as it is
    } else if (iequals(content, kHeader) || iequals(content, kHeaderOld)) {
      line.kind = Line::Kind::Header;
    } else if (content.front() == '[') {
      in_section = parse_section(content, line);
      if (in_section) line.kind = Line::Kind::Section;
    } else if (content.front() == '"' || content.front() == kDefaultValueName) {
      std::string logical(content);
      // A value continues on the next line after a trailing backslash, unless that line plainly
      // starts something else (a hand edit that dropped the rest of the list).
      while (!logical.empty() && logical.back() == kContinuation && i + 1 < physical.size()) {
        std::string_view next = trim(physical[i + 1]);
        if (next.empty() || starts_entry(next)) break;
        logical.pop_back();
        logical += next;
        line.raw += '\n';
        line.raw += physical[i + 1];
        ++i;
      }
      if (in_section && parse_value(logical, line.value)) line.kind = Line::Kind::Value;
    }
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

std::string serialize(const Document& doc) {
  const std::string_view eol = doc.crlf ? "\r\n" : "\n";
  std::string out(doc.bom ? kUtf8Bom : std::string_view());
  for (const Line& line : doc.lines) {
    std::string text = line.generated ? format_line(line) : line.raw;
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
      out += eol;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

const Value* find_value(const Document& doc, Hive hive, std::string_view key,
                        std::string_view name) {
  key = normalise_key(key);
  const Value* found = nullptr;
  bool in_key = false;
  for (const Line& line : doc.lines) {
    if (is_section(line)) {
      in_key = section_matches(line, hive, key);
    } else if (in_key && line.kind == Line::Kind::Value && iequals(line.value.name, name)) {
      found = &line.value;
    }
  }
  return found;
}

std::vector<Value> values_of(const Document& doc, Hive hive, std::string_view key) {
  key = normalise_key(key);
  std::vector<Value> out;
  bool in_key = false;
  for (const Line& line : doc.lines) {
    if (is_section(line)) {
      in_key = section_matches(line, hive, key);
      continue;
    }
    if (!in_key || line.kind != Line::Kind::Value) continue;
    bool replaced = false;
    for (Value& v : out) {
      if (iequals(v.name, line.value.name)) {
        v = line.value;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(line.value);
  }
  return out;
}

bool remove_key(Document& doc, Hive hive, std::string_view key) {
  key = normalise_key(key);
  bool removed = false;
  bool in_key = false;
  std::vector<Line> kept;
  kept.reserve(doc.lines.size());
  for (Line& line : doc.lines) {
    if (is_section(line)) in_key = section_matches(line, hive, key);
    if (in_key) {
      removed = true;
      continue;  // the section line and everything up to the next section
    }
    kept.push_back(std::move(line));
  }
  doc.lines = std::move(kept);
  return removed;
}

bool key_exists(const Document& doc, Hive hive, std::string_view key) {
  key = normalise_key(key);
  if (key.empty()) return true;
  for (const Line& line : doc.lines) {
    if (line.kind != Line::Kind::Section || line.hive != hive) continue;
    std::string_view k = line.key;
    if (iequals(k, key)) return true;
    if (k.size() > key.size() && k[key.size()] == kKeySeparator &&
        iequals(k.substr(0, key.size()), key)) {
      return true;
    }
  }
  return false;
}

void set_value(Document& doc, Hive hive, std::string_view key, Value value) {
  key = normalise_key(key);
  Line* defined = nullptr;
  size_t last_section = doc.lines.size();
  bool in_key = false;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    Line& line = doc.lines[i];
    if (is_section(line)) {
      in_key = section_matches(line, hive, key);
      if (in_key) last_section = i;
    } else if (in_key && line.kind == Line::Kind::Value && iequals(line.value.name, value.name)) {
      defined = &line;
    }
  }
  if (defined != nullptr) {
    // The name keeps the spelling it has in the file, as a Windows registry keeps it.
    defined->value.type = value.type;
    defined->value.data = std::move(value.data);
    defined->generated = true;
    return;
  }
  if (last_section == doc.lines.size()) {
    add_section(doc, hive, key);
    last_section = doc.lines.size() - 1;
  }
  size_t at = last_section + 1;
  for (size_t j = last_section + 1; j < doc.lines.size() && !is_section(doc.lines[j]); ++j) {
    if (doc.lines[j].kind == Line::Kind::Value) at = j + 1;
  }
  Line line;
  line.kind = Line::Kind::Value;
  line.generated = true;
  line.value = std::move(value);
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void add_section(Document& doc, Hive hive, std::string_view key) {
  if (!doc.lines.empty() && !is_blank_line(doc.lines.back())) doc.lines.push_back(Line{});
  Line line;
  line.kind = Line::Kind::Section;
  line.generated = true;
  line.hive = hive;
  line.key = std::string(normalise_key(key));
  doc.lines.push_back(std::move(line));
}

void ensure_header(Document& doc) {
  for (const Line& line : doc.lines) {
    if (line.kind == Line::Kind::Header) return;
  }
  if (!doc.lines.empty() && !is_blank_line(doc.lines.front())) {
    doc.lines.insert(doc.lines.begin(), Line{});
  }
  Line header;
  header.kind = Line::Kind::Header;
  header.generated = true;
  doc.lines.insert(doc.lines.begin(), std::move(header));
}

}  // namespace platform::regfile
