// The file as lines: reading splits it into physical lines, joins continued values and recognises
// headers, sections and values; writing gives back what was read and formats what was made.
#include "platform/os/registry_file.h"

#include "platform/os/registry_file_encoding.h"
#include "platform/os/registry_file_text.h"

namespace platform::regfile {

namespace {

constexpr std::string_view kHeaderOld = "REGEDIT4";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr char kCommentStart = ';';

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
  line.key =
      sep == std::string_view::npos ? std::string() : std::string(strip_trailing_separators(inner.substr(sep + 1)));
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
  return !content.empty() && (content.front() == '[' || content.front() == '"' || content.front() == kDefaultValueName);
}

std::string_view hive_name(std::optional<Hive> hive) {
  for (const HiveName& h : kHiveNames) {
    if (h.hive == hive) return h.name;
  }
  return {};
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

Document parse(std::string_view bytes) {
  Document doc;
  // The registry editor exports UTF-16LE with its mark; the lines are read from its UTF-8 form.
  std::string decoded;
  std::string_view text = bytes;
  // The editor's export starts with its header. Only such text, and only when it comes back byte
  // for byte, is taken as UTF-16: anything else (an odd length, an unpaired surrogate, bytes that
  // merely start like the mark) stays bytes, so that writing never changes a line the program did
  // not make, and a line it adds is read back as written.
  if (has_utf16le_mark(bytes)) {
    const std::string_view units = bytes.substr(kUtf16LeMark.size());
    decoded = utf16le_to_utf8(units);
    if (istarts_with(decoded, kHeader) && utf8_to_utf16le(decoded) == units) {
      text = decoded;
      doc.utf16 = true;
    }
  }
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
    line.number = i + 1;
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
  if (doc.utf16) return std::string(kUtf16LeMark) + utf8_to_utf16le(out);
  return out;
}

}  // namespace platform::regfile
