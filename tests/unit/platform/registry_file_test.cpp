// The registry file text model on its own: many random files, no disk.
#include "platform/os/registry_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::Hive;
namespace regfile = platform::regfile;

struct Seen {
  bool found = false;
  platform::Dword type = 0;
  std::vector<uint8_t> data;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  if (!s.found) {
    *os << "-";
    return;
  }
  *os << "type " << s.type << " " << ::testing::PrintToString(s.data);
}

Seen look(const regfile::Document& doc, Hive hive, std::string_view key, std::string_view name) {
  Seen s;
  if (const regfile::Value* v = regfile::find_value(doc, hive, key, name)) {
    s.found = true;
    s.type = v->type;
    s.data = v->data;
  }
  return s;
}

const char* const kKeys[] = {"K", "K\\Sub"};
const char* const kNames[] = {"A", "b", ""};
constexpr Hive kHives[] = {Hive::LocalMachine, Hive::CurrentUser};

std::vector<Seen> everything(const regfile::Document& doc) {
  std::vector<Seen> out;
  for (Hive h : kHives) {
    for (const char* k : kKeys) {
      for (const char* n : kNames) out.push_back(look(doc, h, k, n));
    }
  }
  return out;
}

std::string random_file(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "[HKEY_LOCAL_MACHINE\\K]",
      "[HKLM\\K\\Sub\\]",
      "[HKEY_CURRENT_USER\\k]",
      "[-HKLM\\K]",
      "[",
      "]",
      "\"A\"=",
      "\"B\"=",
      "@=",
      "\"",
      "dword:",
      "0000000f",
      "hex:",
      "hex(7):",
      "hex(",
      ")",
      "00,",
      "ff",
      "\\",
      "\\\"",
      "\n",
      "\r\n",
      "\r",
      "\n  ",
      ";",
      " ",
      std::string("\0", 1),
      "\xff\xfe",
      "\xef\xbb\xbf",
      "=",
      "-",
      "Windows Registry Editor Version 5.00\n",
      "REGEDIT4\n",
  };
  std::string text;
  int n = static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
  return text;
}

TEST(RegistryFile, RandomFilesSurviveRewritingAndAddingAValue) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_file(rng);
    SCOPED_TRACE(::testing::PrintToString(text));
    regfile::Document doc = regfile::parse(text);
    const std::vector<Seen> before = everything(doc);

    // Written back unchanged, the file means the same; without carriage returns or a byte order
    // mark (UTF-8's, or UTF-16LE's, whose final line end is two bytes) it is even the same text
    // (plus a final line end).
    const std::string again = regfile::serialize(doc);
    ASSERT_EQ(everything(regfile::parse(again)), before);
    if (text.find('\r') == std::string::npos && text.rfind("\xef\xbb\xbf", 0) != 0 && text.rfind("\xff\xfe", 0) != 0 &&
        !text.empty()) {
      ASSERT_EQ(again, text.back() == '\n' ? text : text + "\n");
    }

    // Adding or replacing one value changes that value only.
    const Hive hive = kHives[rng() % 2];
    const char* key = kKeys[rng() % 2];
    const char* name = kNames[rng() % 3];
    regfile::Value v;
    v.name = name;
    v.type = rng() % 2 ? platform::kRegSz : platform::kRegBinary;
    v.data.assign(rng() % 50, static_cast<uint8_t>('a' + rng() % 26));
    if (v.type == platform::kRegSz) v.data.push_back(0);  // text is stored with its zero
    regfile::set_value(doc, hive, key, v);
    regfile::ensure_header(doc);
    regfile::Document reread = regfile::parse(regfile::serialize(doc));
    std::vector<Seen> expected = before;
    std::vector<Seen> after = everything(reread);
    size_t i = 0;
    for (Hive h : kHives) {
      for (const char* k : kKeys) {
        for (const char* n : kNames) {
          if (h == hive && std::string_view(k) == key && std::string_view(n) == name) {
            expected[i] = Seen{true, v.type, v.data};
          }
          ++i;
        }
      }
    }
    ASSERT_EQ(after, expected) << "set " << key << " / " << name;
  }
}

}  // namespace

// A file written back without a change is the same file, byte order mark and line ends included,
// also once a value was changed in it (the other lines keep their bytes).
TEST(RegistryFile, RewritingKeepsTheByteOrderMarkAndTheLineEnds) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string body_lf =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Corvala]\n\"Level\"=dword:00000004\n";
  std::string body_crlf;
  for (char c : body_lf) body_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string files[] = {body_lf, body_crlf, bom + body_lf, bom + body_crlf, bom};
  for (const std::string& text : files) {
    SCOPED_TRACE(::testing::PrintToString(text));
    regfile::Document doc = regfile::parse(text);
    EXPECT_EQ(regfile::serialize(doc), text);

    regfile::Value v;
    v.name = "Level";
    v.type = platform::kRegDword;
    v.data = {5, 0, 0, 0};
    regfile::set_value(doc, Hive::CurrentUser, "Software\\Corvala", v);
    const std::string changed = regfile::serialize(doc);
    EXPECT_EQ(changed.rfind(bom, 0) == 0, text.rfind(bom, 0) == 0);
    const regfile::Document reread = regfile::parse(changed);
    const regfile::Value* read = regfile::find_value(reread, Hive::CurrentUser, "Software\\Corvala", "Level");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->data, v.data);
  }
}
