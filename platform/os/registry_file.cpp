// Lookups and edits of keys and values in a registry file, by key path and value name.
#include "platform/os/registry_file.h"

#include "platform/os/registry_file_text.h"

namespace platform::regfile {

namespace {

// A section matches only when its hive equals the one asked for, so a section of a hive this
// program does not keep never matches. `key` must already be normalised, as every caller here does
// first.
bool section_matches(const Line& line, Hive hive, std::string_view key) {
  return line.kind == Line::Kind::Section && line.hive == hive && iequals(line.key, key);
}

// Values after a line that looks like a section but is none were left unparsed, so only real
// sections delimit the values of a key.
bool is_section(const Line& line) { return line.kind == Line::Kind::Section; }

bool is_blank_line(const Line& line) {
  return line.kind == Line::Kind::Other && !line.generated && trim(line.raw).empty();
}

// Drops the lines of the key's sections (its section lines included) that `drop` picks. Returns
// whether any was dropped.
template <class Drop>
bool drop_lines(Document& doc, Hive hive, std::string_view key, Drop drop) {
  // in_key carries over the lines after a section, so lines before the first section are never
  // dropped, and a key written in several sections loses the picked lines from each. The kept
  // lines are moved out, so doc.lines is only usable again after the reassignment below.
  key = normalise_key(key);
  bool dropped = false;
  bool in_key = false;
  std::vector<Line> kept;
  kept.reserve(doc.lines.size());
  for (Line& line : doc.lines) {
    if (is_section(line)) in_key = section_matches(line, hive, key);
    if (in_key && drop(line)) {
      dropped = true;
      continue;
    }
    kept.push_back(std::move(line));
  }
  doc.lines = std::move(kept);
  return dropped;
}

}  // namespace

// The scan runs to the end instead of stopping at a match, so a later definition, even in a
// repeated section of the same key, wins. The pointer returned points into doc.lines and goes
// stale once the document is edited.
const Value* find_value(const Document& doc, Hive hive, std::string_view key, std::string_view name) {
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
    // A repeated name replaces the earlier entry in place, keeping its position but taking the
    // last definition's spelling and data: "A"=1, "B"=2, "a"=3 gives a=3 then B=2.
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

bool remove_value(Document& doc, Hive hive, std::string_view key, std::string_view name) {
  return drop_lines(doc, hive, key,
                    [&](const Line& line) { return line.kind == Line::Kind::Value && iequals(line.value.name, name); });
}

bool remove_key(Document& doc, Hive hive, std::string_view key) {
  // The section line and everything up to the next section.
  return drop_lines(doc, hive, key, [](const Line&) { return true; });
}

bool key_exists(const Document& doc, Hive hive, std::string_view key) {
  key = normalise_key(key);
  // An empty path names the hive itself, which exists even in an empty document.
  if (key.empty()) return true;
  for (const Line& line : doc.lines) {
    if (line.kind != Line::Kind::Section || line.hive != hive) continue;
    std::string_view k = line.key;
    if (iequals(k, key)) return true;
    // The separator check keeps a longer name from matching as a prefix: for key "Soft", a section
    // "Software\X" fails because the character after four is 'w', while "Soft\X" passes.
    if (k.size() > key.size() && k[key.size()] == kKeySeparator && iequals(k.substr(0, key.size()), key)) {
      return true;
    }
  }
  return false;
}

void set_value(Document& doc, Hive hive, std::string_view key, Value value) {
  key = normalise_key(key);
  // defined ends on the last definition, the one find_value returns, so the value a reader sees is
  // the one changed. last_section keeps the key's last section; doc.lines.size() means the key has
  // none.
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
    // Marking the line generated makes serialize format it from the fields rather than write its
    // old raw text; earlier definitions of the same name are left as they are.
    defined->generated = true;
    return;
  }
  // add_section appends, so the new section is the last line.
  if (last_section == doc.lines.size()) {
    add_section(doc, hive, key);
    last_section = doc.lines.size() - 1;
  }
  // The value goes after the last value line of the section, so comments or blank lines trailing
  // the values stay below: section at 5, values at 6 and 7, blank at 8 gives at = 8; with no
  // values it goes right after the section line.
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
  // Exactly one blank line separates the new section from what precedes it; no second one is added
  // after an existing blank, and an empty document gets none.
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
  // The header goes first, followed by a blank line unless the first line already is one; an empty
  // document gets only the header.
  if (!doc.lines.empty() && !is_blank_line(doc.lines.front())) {
    doc.lines.insert(doc.lines.begin(), Line{});
  }
  Line header;
  header.kind = Line::Kind::Header;
  header.generated = true;
  doc.lines.insert(doc.lines.begin(), std::move(header));
}

}  // namespace platform::regfile
