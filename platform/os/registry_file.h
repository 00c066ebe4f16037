#pragma once
// The text of one registry file as a list of logical lines. Lines the program does not change
// are written back exactly as they were read (comments, unknown hives, lines it could not parse,
// the line ends of the file), so that a write never loses what a person put into the file.
// Private to platform/os/registry*.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace platform::regfile {

struct Value {
  std::string name;  // "" for the default value ("@")
  Dword type = kRegNone;
  std::vector<uint8_t> data;
};

struct Line {
  enum class Kind { Other, Header, Section, Value };
  Kind kind = Kind::Other;
  // The text as read: physical lines joined by '\n', without line ends. Empty for a line made
  // by the program, which is formatted from the fields below when the file is written.
  std::string raw;
  bool generated = false;
  // The number of its first physical line in the file, from 1 (0 for a line made by the program).
  size_t number = 0;
  // Section: the hive (none for a hive this program does not keep) and the key below it, with
  // trailing backslashes removed.
  std::optional<Hive> hive;
  std::string key;
  // Value.
  Value value;
};

struct Document {
  std::vector<Line> lines;
  bool crlf = false;   // the file's line end, kept on writing
  bool bom = false;    // the file starts with a UTF-8 byte order mark, kept on writing
  bool utf16 = false;  // the file is UTF-16LE with its mark (the registry editor's export), kept on writing
};

// Never fails: what cannot be understood stays as an Other line.
Document parse(std::string_view text);
std::string serialize(const Document& doc);

// Lookups by key path below the hive (case-insensitive, trailing backslashes ignored) and value
// name (case-insensitive). The last definition of a value wins, as when a file is imported.
const Value* find_value(const Document& doc, Hive hive, std::string_view key, std::string_view name);
// Every value of a key, in file order, each name once with its last definition.
std::vector<Value> values_of(const Document& doc, Hive hive, std::string_view key);
// Removes every definition of the value from the key's sections. Returns whether any was there.
bool remove_value(Document& doc, Hive hive, std::string_view key, std::string_view name);
// Removes the key's sections with their values (keys below it stay). Returns whether any was there.
bool remove_key(Document& doc, Hive hive, std::string_view key);
// A key exists when it has a section, when a key below it has one, or when it is the hive itself.
bool key_exists(const Document& doc, Hive hive, std::string_view key);

// Replaces the value where it is defined, or adds it to the key's last section (adding the
// section when the key has none).
void set_value(Document& doc, Hive hive, std::string_view key, Value value);
// Adds an empty section for the key at the end of the file.
void add_section(Document& doc, Hive hive, std::string_view key);
// Puts the format header at the top unless the file has one.
void ensure_header(Document& doc);

// Key path as it is stored: trailing backslashes removed.
std::string_view normalise_key(std::string_view key);
// Whether a key path or value name can be written to a file and read back unchanged.
bool writable_key(std::string_view key);
bool writable_name(std::string_view name);

}  // namespace platform::regfile
