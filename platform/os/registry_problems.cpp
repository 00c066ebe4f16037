// The registry files are written by people, in an editor or from a shell: what keeps one from
// being read is said in words that lead to the line to mend.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_file.h"
#include "platform/os/registry_file_encoding.h"
#include "platform/os/registry_file_text.h"
#include "platform/os/registry_hive.h"

namespace platform {

namespace {

constexpr char kCommentStart = ';';
// A "[-" line deletes a key, so unread_line_problem passes over it rather than calling it a broken
// key.
constexpr std::string_view kDeletion = "[-";
// Two backslash characters in a row within a section's key.
constexpr std::string_view kDoubledSeparator = "\\\\";
// Found in a value line that the parser left as Other: the dword's digits were refused (1 to 8
// hexadecimal digits are taken).
constexpr std::string_view kDwordData = "=dword:";
// Enough of a line to find it in the file.
constexpr size_t kShownChars = 100;

struct HiveName {
  Hive hive;
  const char* name;
};
// Only these two hives have a name; for any other hive section_text writes none.
constexpr HiveName kHiveNames[] = {{Hive::LocalMachine, "HKEY_LOCAL_MACHINE"},
                                   {Hive::CurrentUser, "HKEY_CURRENT_USER"}};

struct TypeName {
  Dword type;
  const char* name;
};
// Words for a stored type when a restriction refuses it. A type not listed is named by its decimal
// number.
constexpr TypeName kTypeNames[] = {
    {kRegNone, "a value without a type (hex(0):)"},
    {kRegSz, "a string"},
    {kRegExpandSz, "an expandable string (hex(2):)"},
    {kRegBinary, "binary data (hex:)"},
    {kRegDword, "a dword"},
    {kRegMultiSz, "a multi-string (hex(7):)"},
    {kRegQword, "a qword (hex(b):)"},
};

// What a type restriction asks for, in the words of the file's value types.
struct Expected {
  Dword flags;
  const char* name;
};
// Compared with the restriction bits of flags for exact equality. A combination not listed reads
// as "another type", and both string entries read as "a string".
constexpr Expected kExpected[] = {
    {kRrfRtDword, "a dword"},
    {kRrfRtQword, "a qword"},
    {kRrfRtRegSz, "a string"},
    {kRrfRtRegSz | kRrfRtRegMultiSz, "a string"},
    {kRrfRtRegMultiSz, "a multi-string"},
};

// CurrentUser with key Software\App gives [HKEY_CURRENT_USER\Software\App]. The key is used as
// regfile::normalise_key returns it, and when that is empty only the hive is written.
std::string section_text(Hive hive, std::string_view key) {
  std::string out = "[";
  for (const HiveName& h : kHiveNames) {
    if (h.hive == hive) out += h.name;
  }
  key = regfile::normalise_key(key);
  if (!key.empty()) out += "\\" + std::string(key);
  return out + "]";
}

// For example 3 gives "binary data (hex:)" and 99 gives "a value of type 99".
std::string type_name(Dword type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "a value of type " + std::to_string(type);
}

// Only the bits under kRrfRtAny take part, so other flag bits do not change the words.
std::string expected_name(Dword flags) {
  for (const Expected& e : kExpected) {
    if ((flags & kRrfRtAny) == e.flags) return e.name;
  }
  return "another type";
}

// A line as a person sees it in the file: continuation lines joined, kept short.
std::string shown(const regfile::Line& line) {
  // raw holds the continuation lines with their newlines; each newline becomes a space, and text
  // past 100 characters is cut and marked with "...".
  std::string text(regfile::trim(line.raw));
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  if (text.size() > kShownChars) text = text.substr(0, kShownChars) + "...";
  return text;
}

std::string at_line(const std::string& path, const regfile::Line& line) {
  return path + " line " + std::to_string(line.number) + ": " + shown(line);
}

// Why a line the parser left alone is no part of the settings; "" for blank lines and comments.
std::string unread_line_problem(std::string_view content, bool in_section) {
  if (content.empty() || content.front() == kCommentStart) return {};
  if (content.substr(0, kDeletion.size()) == kDeletion) return {};
  // A '[' line that the parser did not take as a section.
  if (content.front() == '[') return "is not a key: a key is written [HIVE\\name\\name]";
  if (content.front() == '"' || content.front() == '@') {
    if (!in_section) return "is a value before any key";
    // The dword message is chosen whenever "=dword:" appears anywhere in the line.
    if (content.find(kDwordData) != std::string_view::npos) return "is not a dword: it takes 1 to 8 hexadecimal digits";
    return "is not a value: \"name\"=\"text\", \"name\"=dword:<hex> or \"name\"=hex:<bytes> are";
  }
  return "is neither a key, a value nor a comment";
}

// What is missing when the key is, and where to put it (below the header when the file has no
// lines at all).
std::string missing_key(const std::string& path, Hive hive, std::string_view key, bool no_lines = false) {
  // Only CurrentUser's message tells what to write and where; LocalMachine only says that its
  // settings take their defaults. no_lines adds the header line to what must be written.
  if (hive == Hive::CurrentUser) {
    const std::string lines = no_lines
                                  ? "the lines " + std::string(regfile::kHeader) + " and " + section_text(hive, key)
                                  : "the line " + section_text(hive, key);
    return "no key " + section_text(hive, key) + "; write " + lines + " into " + path +
           " so that the per-user settings can be kept";
  }
  return "no key " + section_text(hive, key) + "; its settings take their defaults";
}

}  // namespace

// A file that cannot be read, is empty or is unmarked UTF-16 gives one message and nothing more.
// Otherwise each broken line is reported, and the missing key last.
std::vector<std::string> reg_file_problems(Hive hive, std::string_view key_path) {
  std::vector<std::string> out;
  const HiveFile f = hive_file(hive);
  std::string bytes;
  if (long rc = read_hive_text(f, bytes); rc != 0) {
    out.push_back(f.path + " cannot be read (" + error_message(static_cast<Dword>(rc)) +
                  "): " + missing_key(f.path, hive, key_path, true));
    return out;
  }
  // After blanks are trimmed from both ends, text made only of CR and LF counts as empty.
  if (regfile::trim(bytes).find_first_not_of("\r\n") == std::string_view::npos) {
    out.push_back(f.path + " is empty: " + missing_key(f.path, hive, key_path, true));
    return out;
  }
  if (regfile::looks_like_unmarked_utf16le(bytes)) {
    out.push_back(f.path +
                  " is UTF-16 text without its byte order mark and is not read; save it with the mark, as the "
                  "registry editor exports, or as UTF-8");
    return out;
  }
  const regfile::Document doc = regfile::parse(bytes);
  // Tells unread_line_problem whether a value line has a key above it.
  bool in_section = false;
  for (const regfile::Line& line : doc.lines) {
    const std::string_view content = regfile::trim(line.raw);
    // A section of any hive counts as a key for the values below it; doubled backslashes are
    // reported only for this hive's keys.
    if (line.kind == regfile::Line::Kind::Section) {
      in_section = true;
      if (line.hive == hive && line.key.find(kDoubledSeparator) != std::string::npos) {
        out.push_back(
            at_line(f.path, line) +
            " has doubled backslashes (as a shell's quoting leaves them); a key's names are separated by one");
      }
      continue;
    }
    // Only lines the parser classed as Other can be wrong; the lines it read need no words.
    if (line.kind != regfile::Line::Kind::Other) continue;
    // A '[' line that is no section ends the section, so the value lines under it are reported as
    // coming before any key.
    if (!content.empty() && content.front() == '[') in_section = false;
    if (std::string why = unread_line_problem(content, in_section); !why.empty()) {
      out.push_back(at_line(f.path, line) + " " + why);
    }
  }
  if (!regfile::key_exists(doc, hive, key_path)) out.push_back(f.path + ": " + missing_key(f.path, hive, key_path));
  return out;
}

// Returns "" when the file cannot be read (reg_file_problems reports that), when the value is
// absent, or when its type passes the restriction.
std::string reg_value_problem(Hive hive, std::string_view key_path, std::string_view value_name, Dword flags) {
  const HiveFile f = hive_file(hive);
  std::string bytes;
  if (read_hive_text(f, bytes) != 0) return {};
  const regfile::Document doc = regfile::parse(bytes);
  const regfile::Value* v = regfile::find_value(doc, hive, key_path, value_name);
  if (v == nullptr || check_restriction(flags, v->type, v->data.size()) == 0) return {};
  // The line that defines it: the last definition in the key's sections, as find_value took.
  const regfile::Line* defining = nullptr;
  // Compares addresses with the object find_value returned and keeps the last match, the
  // definition that takes effect.
  for (const regfile::Line& line : doc.lines) {
    if (line.kind == regfile::Line::Kind::Value && &line.value == v) defining = &line;
  }
  // If no line holds that value, the path and the quoted value name stand in its place.
  std::string where =
      defining != nullptr ? at_line(f.path, *defining) : f.path + ": \"" + std::string(value_name) + "\"";
  std::string is = type_name(v->type);
  // Binary data gives its size, for example "binary data of 3 bytes where a dword belongs".
  if (v->type == kRegBinary) is = "binary data of " + std::to_string(v->data.size()) + " bytes";
  return where + " is " + is + " where " + expected_name(flags) + " belongs; the setting keeps its default";
}

// Each hive's file is checked once, in the order the hives first appear, and every file problem
// comes before the value problems.
std::vector<std::string> settings_problems(std::string_view key_path, std::span<const ReadValue> values) {
  std::vector<std::string> out;
  std::vector<Hive> files;
  for (const ReadValue& v : values) {
    if (std::find(files.begin(), files.end(), v.hive) != files.end()) continue;
    files.push_back(v.hive);
    for (std::string& p : reg_file_problems(v.hive, key_path)) out.push_back(std::move(p));
  }
  for (const ReadValue& v : values) {
    if (std::string p = reg_value_problem(v.hive, key_path, v.name, v.flags); !p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace platform
