#include "link/pairing/passcode_alphabets.h"

#include <array>
#include <mutex>

namespace zelto::link {

namespace {

constexpr int kNotInAlphabet = -1;
constexpr char kCharactersNeverUsed[] = "<>&\"'";

// Plain loops: these run at compile time, also in sanitizer builds.
constexpr bool holds(const char* chars, std::size_t n, char c) {
  for (std::size_t i = 0; i < n; ++i) {
    if (chars[i] == c) return true;
  }
  return false;
}

// A table is sound when it holds 64 distinct printable characters (no white space), none of
// which XML would have to escape.
constexpr bool sound_table(const char* table) {
  for (std::size_t i = 0; i < kPasscodeAlphabetSize; ++i) {
    const char c = table[i];
    if (c <= ' ' || c > '~' || holds(kCharactersNeverUsed, sizeof kCharactersNeverUsed - 1, c)) return false;
    if (holds(table, i, c)) return false;
  }
  return table[kPasscodeAlphabetSize] == '\0';
}

// Both alphabets hold the same characters, each in an order of its own.
constexpr bool same_characters(const char* a, const char* b) {
  for (std::size_t i = 0; i < kPasscodeAlphabetSize; ++i) {
    if (!holds(b, kPasscodeAlphabetSize, a[i])) return false;
  }
  return true;
}

static_assert(sound_table(kPasscodeAlphabetFirst));
static_assert(sound_table(kPasscodeAlphabetSecond));
static_assert(sound_table(kVersionCodeMapping));
static_assert(same_characters(kPasscodeAlphabetFirst, kPasscodeAlphabetSecond));

const char* const kTables[] = {kPasscodeAlphabetFirst, kPasscodeAlphabetSecond};

std::once_flag built;
std::array<std::array<int8_t, 256>, 2> values;

void build() {
  for (int a = 0; a < 2; ++a) {
    values[a].fill(kNotInAlphabet);
    for (std::size_t i = 0; i < kPasscodeAlphabetSize; ++i) {
      values[a][static_cast<unsigned char>(kTables[a][i])] = static_cast<int8_t>(i);
    }
  }
}

}  // namespace

void init_passcode_alphabets() { std::call_once(built, build); }

char passcode_alphabet_char(PasscodeAlphabet alphabet, unsigned value) {
  return kTables[alphabet][value % kPasscodeAlphabetSize];
}

int passcode_alphabet_value(PasscodeAlphabet alphabet, char c) {
  init_passcode_alphabets();
  return values[alphabet][static_cast<unsigned char>(c)];
}

}  // namespace zelto::link
