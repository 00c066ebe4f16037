#include "common/ascii_case.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace zelto::common;

namespace {

struct CaseCompare {
  std::string_view a;
  std::string_view b;
  bool equal;
};

// Only A-Z meet their lower-case partners: the characters 0x20 away from them that are not letters
// ('@' and '`', '[' and '{', '^' and '~') and bytes outside ASCII stay different.
TEST(AsciiCase, OnlyAsciiLettersMeetTheirOtherCase) {
  const CaseCompare cases[] = {
      {"", "", true},     {"StAtUs", "status", true}, {"PAIRMODE", "pairmode", true},
      {"AZ", "az", true}, {"status", "statu", false}, {"@", "`", false},
      {"[", "{", false},  {"^", "~", false},          {"\xC4", "\xE4", false},
      {"a1", "A1", true},
  };
  for (const CaseCompare& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal) << "reversed: \"" << c.a << '"';
  }
}

}  // namespace
