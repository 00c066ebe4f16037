/*
 * Tests the passcode scheme, which packs an IPv4 address, a 6-bit time field T and a 10-bit random
 * value R into eight 6-bit values and prints them through two 64-character alphabets. The fixture
 * installs a time source that reads fake_now, so encode_passcode, make_version_code and
 * make_passcode_secret see a fixed or stepped clock. TearDown removes that source again. Helpers
 * build words straight from octets with a chosen T and R, so a test can try every R against the
 * encoder's output. Decoded addresses are compared in network byte order. Version codes, the proof
 * layout with its chained tail and the low-level bit and scramble functions are covered too.
 */
#include "link/pairing/passcode.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "common/log.h"
#include "link/pairing/passcode_alphabets.h"
#include "link/pairing/passcode_word.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using Octets = std::array<uint8_t, kPasscodeCarriedOctets>;
using Values = std::array<uint8_t, kPasscodeChars>;

// 2023-11-14 13:47:29 UTC.
constexpr int64_t kFixedTime = 1699969649;
// These are the hours, minutes and seconds fields of kFixedTime. EncoderTakesTheTimeFieldByKind
// expects the encoder to put exactly one of them into T, depending on the kind.
constexpr unsigned kFixedHours = 13;
constexpr unsigned kFixedMinutes = 47;
constexpr unsigned kFixedSeconds = 29;
// The fake source returns these to make the clock fail. Each gives its own log line in
// UnreadableClockFailsWithItsLogLine.
constexpr int64_t kClockUnreadable = -1;
constexpr int64_t kBeforeEpoch = -5;

// fake_time is handed over as a plain function pointer, so the value it returns lives in a global
// that tests change between calls.
std::atomic<int64_t> fake_now{kFixedTime};
int64_t fake_time() { return fake_now.load(); }

// Copies the octets as they lie in memory. The result therefore equals the value the decoder
// writes in network order, whatever the host's byte order.
uint32_t net_order(const Octets& o) {
  uint32_t ip;
  std::memcpy(&ip, o.data(), sizeof ip);
  return ip;
}

// Splits a word into its eight 6-bit values with the library's own splitter, topmost six bits at
// index 0.
Values values_of(uint64_t word) {
  Values v{};
  passcode_word_values(word, v.data());
  return v;
}

// Encodes with a given T and R, without the clock or a random draw. This lets tests list every R
// and compare against codes the encoder made.
std::string code_of(const Octets& o, unsigned t, unsigned r) {
  char out[kPasscodeBytes];
  passcode_text(passcode_word(o.data(), t, r), out);
  return out;
}

class Passcode : public ::testing::Test {
 protected:
  // The alphabets are set up before any lookup. fake_now is reset because some tests move it.
  void SetUp() override {
    init_passcode_alphabets();
    fake_now.store(kFixedTime);
    set_passcode_time_source(fake_time);
  }
  void TearDown() override { set_passcode_time_source(nullptr); }
};

// Each table must have kPasscodeAlphabetSize distinct printable characters, with no space and none
// of < > & " '.
TEST_F(Passcode, AlphabetsAreSixtyFourSafeDistinctCharactersOfOneSet) {
  const std::string_view first(kPasscodeAlphabetFirst), second(kPasscodeAlphabetSecond), version(kVersionCodeMapping);
  for (std::string_view table : {first, second, version}) {
    ASSERT_EQ(table.size(), kPasscodeAlphabetSize);
    EXPECT_EQ(std::set<char>(table.begin(), table.end()).size(), kPasscodeAlphabetSize) << table;
    for (char c : table) {
      EXPECT_TRUE(c > ' ' && c <= '~') << table;
      EXPECT_EQ(std::string_view("<>&\"'").find(c), std::string_view::npos) << table;
    }
  }
  // The two alphabets hold the same characters in a different order, so only the alphabet in use
  // decides a character's value.
  EXPECT_EQ(std::set<char>(first.begin(), first.end()), std::set<char>(second.begin(), second.end()));
  EXPECT_NE(first, second);
  // Every value 0..63 goes to a character and back in both alphabets. A character outside the set,
  // NUL or a non-ASCII byte included, gives -1.
  for (int a = 0; a < 2; ++a) {
    const auto alphabet = static_cast<PasscodeAlphabet>(a);
    for (unsigned v = 0; v < kPasscodeAlphabetSize; ++v) {
      EXPECT_EQ(passcode_alphabet_value(alphabet, passcode_alphabet_char(alphabet, v)), static_cast<int>(v));
    }
    for (char c : {'<', ' ', '=', '\0', '\xC3'}) EXPECT_EQ(passcode_alphabet_value(alphabet, c), -1);
  }
}

// Hand-worked rows: the time field, random value and address give the eight 6-bit values.
//
// Row 1, 192.168.1.20 with T 37 and R 0 (F 0: no transform, first alphabet):
//   B0 = T << 2 | R >> 8 = 148 = 0x94; B1..B4 = 0xC0 0xA8 0x01 0x14.
//   U (B4 first) = 0x14 01 A8 C0 94; W = U << 8 | F = 0x14 01 A8 C0 94 00, in bits
//   00010100 00000001 10101000 11000000 10010100 00000000, in groups of six
//   000101 000000 000110 101000 110000 001001 010000 000000 = 5 0 6 40 48 9 16 0.
// Row 7 runs every transform: 172.16.254.3, T 45, R 0x3DF (F 0xDF): B0..B4 = B7 AC 10 FE 03;
//   byte reversal 03 FE 10 AC B7; pair exchange AC B7 10 03 FE; half swap CA 7B 01 30 EF; bit
//   reversal 53 DE 80 0C F7; W = F7 0C 80 DE 53 DF = 111101 110000 110010 000000 110111 100101
//   001111 011111.
TEST_F(Passcode, WordLayoutMatchesHandWorkedRows) {
  struct Row {
    Octets address;
    unsigned t;
    unsigned r;
    Values values;
  };
  // The flag bits of F = R & 0xFF are: bit 0 byte reversal, bit 1 pair exchange, bit 2 half swap,
  // bit 3 bit reversal, bit 4 second alphabet. Worked example, row 2 (F 0x01): B0 = 0x101 >> 8 =
  // 1, so the bytes are 01 01 02 03 04. Reversed they are 04 03 02 01 01. Taken B4 first this
  // gives U = 01 01 02 03 04, and W = 01 01 02 03 04 01, which splits into 0 16 4 2 0 48 16 1.
  const Row rows[] = {
      {{192, 168, 1, 20}, 37, 0x000, {5, 0, 6, 40, 48, 9, 16, 0}},
      {{1, 2, 3, 4}, 0, 0x101, {0, 16, 4, 2, 0, 48, 16, 1}},  // byte reversal
      {{255, 255, 255, 255}, 63, 0x3FF, {63, 63, 63, 63, 63, 63, 63, 63}},
      {{0, 0, 0, 0}, 1, 0x00C, {0, 0, 0, 0, 0, 0, 8, 12}},              // half swap, bit reversal
      {{10, 20, 30, 40}, 2, 0x002, {2, 32, 32, 20, 10, 1, 56, 2}},      // pair exchange
      {{127, 0, 0, 1}, 59, 0x210, {0, 16, 0, 0, 31, 62, 56, 16}},       // second alphabet
      {{172, 16, 254, 3}, 45, 0x3DF, {61, 48, 50, 0, 55, 37, 15, 31}},  // everything
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.address[0]) << "." << int(row.address[3]) << " T " << row.t);
    const uint64_t word = passcode_word(row.address.data(), row.t, row.r);
    EXPECT_EQ(values_of(word), row.values);

    const std::string code = code_of(row.address, row.t, row.r);
    ASSERT_EQ(code.size(), kPasscodeChars);
    // Bit 4 of R picks the alphabet for the first seven characters. The eighth carries F's low six
    // bits and always uses the second alphabet.
    const PasscodeAlphabet body =
        (row.r & PASSCODE_FLAG_SECOND_ALPHABET) ? PASSCODE_ALPHABET_SECOND : PASSCODE_ALPHABET_FIRST;
    for (std::size_t i = 0; i + 1 < kPasscodeChars; ++i)
      EXPECT_EQ(code[i], passcode_alphabet_char(body, row.values[i]));
    EXPECT_EQ(code[7], passcode_alphabet_char(PASSCODE_ALPHABET_SECOND, row.values[7]));

    // The decoder writes the address in network order, which is the octets as they lie in memory.
    uint32_t ip = 0;
    ASSERT_EQ(decode_passcode(code.c_str(), &ip), 1);
    EXPECT_EQ(ip, net_order(row.address));
  }
}

// Uses a low, a middle and the top T, so T's bits are mixed with every transform setting.
TEST_F(Passcode, EveryRandomValueRoundTrips) {
  const Octets addresses[] = {{127, 0, 0, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}, {10, 128, 7, 201}, {192, 0, 2, 77}};
  for (const Octets& a : addresses) {
    for (unsigned t : {0u, 31u, 63u}) {
      // All 1024 values of R: every setting of F's low five bits, with every high part.
      for (unsigned r = 0; r < kPasscodeRandomLimit; ++r) {
        const std::string code = code_of(a, t, r);
        uint32_t ip = 0;
        ASSERT_EQ(decode_passcode(code.c_str(), &ip), 1) << code;
        ASSERT_EQ(ip, net_order(a)) << "R " << r;
      }
    }
  }
}

// The kind picks which field of the current time becomes T. Kinds 0 and 7 are neither seconds,
// minutes nor hours, and they fall back to minutes.
TEST_F(Passcode, EncoderTakesTheTimeFieldByKind) {
  struct Case {
    int kind;
    unsigned t;
  };
  const Case cases[] = {{PASSCODE_KIND_SECONDS, kFixedSeconds},
                        {PASSCODE_KIND_MINUTES, kFixedMinutes},
                        {PASSCODE_KIND_HOURS, kFixedHours},
                        {0, kFixedMinutes},
                        {7, kFixedMinutes}};
  const Octets address{192, 168, 20, 5};
  for (const Case& c : cases) {
    char out[kPasscodeBytes];
    ASSERT_EQ(encode_passcode("192.168.20.5", out, c.kind), 1);
    // Exactly one draw of R explains the code, with the expected time field.
    int matches = 0;
    // A wrong T gives no match. More than one match would mean two values of R give the same code.
    for (unsigned r = 0; r < kPasscodeRandomLimit; ++r) matches += code_of(address, c.t, r) == out;
    EXPECT_EQ(matches, 1) << "kind " << c.kind;
  }
}

// Steps the fake clock through 2000 seconds, cycling through five addresses. Every kind's code
// must decode back to the same dotted text.
TEST_F(Passcode, EncodedCodesRoundTripOverManySeconds) {
  std::set<unsigned> flag_settings;
  const char* addresses[] = {"127.0.0.1", "0.0.0.0", "255.255.255.254", "10.1.2.3", "192.168.100.200"};
  for (int64_t s = 0; s < 2000; ++s) {
    fake_now.store(kFixedTime + s);
    const char* text = addresses[s % 5];
    for (int kind : {PASSCODE_KIND_SECONDS, PASSCODE_KIND_MINUTES, PASSCODE_KIND_HOURS}) {
      char code[kPasscodeBytes];
      ASSERT_EQ(encode_passcode(text, code, kind), 1);
      ASSERT_EQ(std::strlen(code), kPasscodeChars);
      uint32_t ip = 0;
      ASSERT_EQ(decode_passcode(code, &ip), 1);
      Octets o{};
      std::memcpy(o.data(), &ip, sizeof ip);
      char back[16];
      std::snprintf(back, sizeof back, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
      ASSERT_STREQ(back, text);
      // The low five bits of the last character's value are F's four transform bits and its
      // alphabet bit.
      flag_settings.insert(static_cast<unsigned>(passcode_alphabet_value(PASSCODE_ALPHABET_SECOND, code[7])) & 0x1F);
    }
  }
  EXPECT_EQ(flag_settings.size(), 32u);  // the generator reaches every transform setting
}

// Any text that is not exactly four dotted decimal octets is still encoded and decodes as
// 255.255.255.255. This includes a leading or trailing space, an empty field, too few or too many
// octets, and a value above 255.
TEST_F(Passcode, TextThatIsNoAddressStandsForAllOnes) {
  for (const char* text :
       {"", "phone", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "1.2.3.1000"}) {
    char code[kPasscodeBytes];
    ASSERT_EQ(encode_passcode(text, code, PASSCODE_KIND_MINUTES), 1);
    uint32_t ip = 0;
    ASSERT_EQ(decode_passcode(code, &ip), 1);
    EXPECT_EQ(ip, 0xFFFFFFFFu) << text;
  }
}

// A refused code returns 0 and leaves the output holding the value stored before the call.
TEST_F(Passcode, DecoderRefusesForeignCharactersAndLeavesTheOutput) {
  const std::string good = code_of({10, 0, 0, 9}, 5, 0x2A5);
  struct Case {
    std::string code;
    int result;
  };
  std::string bad_middle = good, bad_last = good, bad_first = good;
  bad_middle[3] = '<';
  bad_last[7] = ' ';
  bad_first[0] = '\xC3';
  // Refused cases: the empty text, a foreign character at the first, a middle or the last
  // position, a dot in place of the fourth character, and a lone '='. Only the untouched code
  // decodes.
  const Case cases[] = {
      {"", 0},  {bad_middle, 0}, {bad_last, 0}, {bad_first, 0}, {good.substr(0, 3) + "." + good.substr(4), 0},
      {"=", 0}, {good, 1},
  };
  for (const Case& c : cases) {
    uint32_t ip = 0xDEADBEEF;
    EXPECT_EQ(decode_passcode(c.code.c_str(), &ip), c.result) << c.code;
    if (c.result == 0) {
      EXPECT_EQ(ip, 0xDEADBEEFu);
    }
  }
}

// Upper and lower case letters are different alphabet values. decode_passcode also returns 1 for
// seven characters and for 16 or 48; which address it gives for these is not checked.
TEST_F(Passcode, CaseMattersAndOtherLengthsStillDecode) {
  const std::string good = code_of({198, 51, 100, 7}, 12, 0x0A3);  // F 0xA3: first alphabet
  uint32_t original = 0;
  ASSERT_EQ(decode_passcode(good.c_str(), &original), 1);
  // A letter among the first characters, in its other case, gives another address.
  std::size_t letter = good.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_LT(letter, 3u) << good;  // characters 1-3 carry only address bits here
  std::string flipped = good;
  flipped[letter] = std::islower(static_cast<unsigned char>(flipped[letter]))
                        ? static_cast<char>(std::toupper(flipped[letter]))
                        : static_cast<char>(std::tolower(flipped[letter]));
  uint32_t other = original;
  ASSERT_EQ(decode_passcode(flipped.c_str(), &other), 1);
  EXPECT_NE(other, original);

  for (const std::string& code :
       {good.substr(0, 7), good.substr(1), good + good, good + good + good + good + good + good}) {
    uint32_t ip = 0;
    EXPECT_EQ(decode_passcode(code.c_str(), &ip), 1) << code;
  }
}

// Both clock failures leave out as it was and log their own line each. encode_passcode returns 0
// and make_version_code returns -1.
TEST_F(Passcode, UnreadableClockFailsWithItsLogLine) {
  struct Case {
    int64_t now;
    const char* passcode_line;
    const char* version_line;
  };
  const Case cases[] = {
      {kClockUnreadable, "Failure to obtain the passcode 62", "Failure to obtain the current time."},
      {kBeforeEpoch, "Failure to obtain the passcode 68", "Failure to obtain the current time in gmt."}};
  for (const Case& c : cases) {
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    fake_now.store(c.now);
    char out[kPasscodeBytes] = "untouch";
    EXPECT_EQ(encode_passcode("10.0.0.1", out, PASSCODE_KIND_SECONDS), 0);
    EXPECT_STREQ(out, "untouch");
    EXPECT_EQ(make_version_code(out), -1);
    EXPECT_STREQ(out, "untouch");
    EXPECT_EQ(log.count(c.passcode_line), 1);
    EXPECT_EQ(log.count(c.version_line), 1);
  }
}

TEST_F(Passcode, VersionWordAndCode) {
  EXPECT_EQ(passcode_version_word("4.4.0.0", 0), 0x04040000u);
  EXPECT_EQ(passcode_version_word("4.4.0.0", 5), 0x09090505u);
  EXPECT_EQ(passcode_version_word("4.4.0.0", 63), 0x43433F3Fu);
  EXPECT_EQ(passcode_version_word("12.3.9", 1), 0x000D0401u);  // the number after the last dot is not read

  char code[kPasscodeBytes];
  ASSERT_EQ(make_version_code(code), 1);
  ASSERT_EQ(std::strlen(code), kPasscodeChars);
  // Some offset S and some R explain the code: B1..B4 are S, S, 4 + S, 4 + S; T the seconds.
  int matches = 0;
  // make_version_code chooses S and R itself. The test therefore tries all 64 ×
  // kPasscodeRandomLimit pairs, with T at the fixed seconds, and needs exactly one to reproduce
  // the code.
  for (unsigned s = 0; s < 64; ++s) {
    const Octets octets{static_cast<uint8_t>(s), static_cast<uint8_t>(s), static_cast<uint8_t>(4 + s),
                        static_cast<uint8_t>(4 + s)};
    for (unsigned r = 0; r < kPasscodeRandomLimit; ++r) {
      char made[kPasscodeBytes];
      version_code_text(passcode_word(octets.data(), kFixedSeconds, r), made);
      matches += std::strcmp(made, code) == 0;
    }
  }
  EXPECT_EQ(matches, 1) << code;
}

// R 0x000 takes the mirrored path and 0x010 the direct one. For example, value 5 maps to
// kVersionCodeMapping[58] when bit 4 is clear. The last character is never mirrored.
TEST_F(Passcode, VersionCodeMirrorsItsMappingUnlessFlagBitFourIsSet) {
  const Octets octets{1, 1, 5, 5};
  for (unsigned r : {0x000u, 0x010u}) {
    const uint64_t word = passcode_word(octets.data(), 3, r);
    const Values v = values_of(word);
    char code[kPasscodeBytes];
    version_code_text(word, code);
    for (std::size_t i = 0; i + 1 < kPasscodeChars; ++i) {
      EXPECT_EQ(code[i], kVersionCodeMapping[r & PASSCODE_FLAG_SECOND_ALPHABET ? v[i] : 63 - v[i]]) << i;
    }
    EXPECT_EQ(code[7], kVersionCodeMapping[v[7]]);
  }
}

// The proof holds three 8-character blocks with the codes for seconds, minutes and hours, then the
// version code at offset 24, then the chain. Filling it with 'x' first shows make_passcode_secret
// writes its own terminator.
TEST_F(Passcode, ProofLayout) {
  const Octets phone{192, 168, 1, 44};
  char proof[kPasscodeSecretBytes];
  std::memset(proof, 'x', sizeof proof);
  make_passcode_secret(proof, net_order(phone));

  ASSERT_EQ(std::strlen(proof), kPasscodeSecretChars);
  const int kinds[] = {PASSCODE_KIND_SECONDS, PASSCODE_KIND_MINUTES, PASSCODE_KIND_HOURS};
  for (int b = 0; b < 3; ++b) {
    char code[kPasscodeBytes];
    // With the fake clock fixed, a separate encode_passcode call must match each block character
    // for character.
    ASSERT_EQ(encode_passcode("192.168.1.44", code, kinds[b]), 1);
    EXPECT_EQ(std::string(proof + 8 * b, kPasscodeChars), code) << "block " << b;
    // Made within one second, the three blocks share R and so F, which the last character shows.
    EXPECT_EQ(proof[8 * b + 7], proof[7]);
  }
  char version[kPasscodeBytes];
  ASSERT_EQ(make_version_code(version), 1);
  EXPECT_EQ(std::string(proof + 24, kPasscodeChars), version);
  // In the chain, each character is the previous byte mod 64, looked up in the first alphabet at
  // even positions and in the second at odd ones.
  for (int i = kPasscodeSecretChainStart; i < static_cast<int>(kPasscodeSecretChars); ++i) {
    const unsigned previous = static_cast<unsigned char>(proof[i - 1]) % 64;
    const char* alphabet = i % 2 == 0 ? kPasscodeAlphabetFirst : kPasscodeAlphabetSecond;  // 33rd, 35th, ... first
    ASSERT_EQ(proof[i], alphabet[previous]) << i;
  }
}

// With the clock unreadable, every byte before the chain stays zero. The chain's first character
// is looked up from a zero byte, 0 % 64 = 0, so it is kPasscodeAlphabetFirst[0], and strlen sees
// an empty proof.
TEST_F(Passcode, ProofWithoutAClockEndsAtItsFirstByte) {
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  fake_now.store(kClockUnreadable);
  char proof[kPasscodeSecretBytes];
  std::memset(proof, 'x', sizeof proof);
  make_passcode_secret(proof, net_order({10, 0, 0, 1}));
  for (int i = 0; i < kPasscodeSecretChainStart; ++i) EXPECT_EQ(proof[i], '\0') << i;
  EXPECT_EQ(proof[32], kPasscodeAlphabetFirst[0]);
  EXPECT_EQ(proof[kPasscodeSecretChars], '\0');
  EXPECT_EQ(std::strlen(proof), 0u);
}

// The buffer is one byte longer than the proof, so a write past kPasscodeSecretBytes would show as
// a changed 0xFF.
TEST_F(Passcode, ChainStaysInsideTheProof) {
  char text[kPasscodeSecretBytes + 1];
  std::memset(text, '\xFF', sizeof text);
  extend_passcode_secret(text, 0);  // no previous character for position 0: it is kept
  EXPECT_EQ(text[0], '\xFF');
  // 0xFF % 64 is 63, and position 1 is odd, so the second alphabet is used.
  EXPECT_EQ(text[1], kPasscodeAlphabetSecond[0xFF % 64]);
  EXPECT_EQ(text[kPasscodeSecretChars], '\xFF');
  EXPECT_EQ(text[kPasscodeSecretBytes], '\xFF');

  std::memset(text, 'q', sizeof text);
  // Starting at kPasscodeSecretChars writes nothing at all, not even the terminator slot.
  extend_passcode_secret(text, static_cast<int>(kPasscodeSecretChars));
  EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'q'));
}

// At full log level, neither any 4-character slice of the proof nor the whole code may appear in
// the captured text.
TEST_F(Passcode, NothingOfTheCodeOrProofReachesTheLog) {
  testing_support::LogCapture log(ZELTO_DBG_FULL);
  char proof[kPasscodeSecretBytes];
  make_passcode_secret(proof, net_order({192, 0, 2, 9}));
  char code[kPasscodeBytes];
  ASSERT_EQ(encode_passcode("192.0.2.9", code, PASSCODE_KIND_HOURS), 1);
  uint32_t ip = 0;
  ASSERT_EQ(decode_passcode(code, &ip), 1);
  const std::string text = log.text();
  for (std::size_t at = 0; at + 4 <= kPasscodeSecretChars; at += 4) {
    EXPECT_EQ(text.find(std::string(proof + at, 4)), std::string::npos);
  }
  EXPECT_EQ(text.find(code), std::string::npos);
}

// Bits are mirrored within each of the five low bytes, for example 01 → 80 and 02 → 40. Bits above
// bit 39 are dropped.
TEST(ReverseByteBits, EachOfTheFiveBytesIsMirrored) {
  struct Case {
    uint64_t in;
    uint64_t out;
  };
  const Case cases[] = {
      {0x0000000000, 0x0000000000}, {0x0102040810, 0x8040201008},
      {0xFF00FF00FF, 0xFF00FF00FF}, {0x0F0F0F0F0F, 0xF0F0F0F0F0},
      {0xC0A801142A, 0x0315802854}, {0xFFFF0102040810, 0x8040201008},  // above bit 39: dropped
  };
  for (const Case& c : cases) EXPECT_EQ(reverse_byte_bits(c.in), c.out) << std::hex << c.in;
}

// Each of the 32 flag settings must be undone exactly. Since bit 4 leaves the payload as it is,
// the settings give only 16 distinct scrambled values.
TEST(PasscodeWord, UnscrambleUndoesEveryTransformSetting) {
  const uint64_t payload = 0x13579BDF02;
  std::set<uint64_t> scrambled;
  for (unsigned flags = 0; flags < 32; ++flags) {
    const uint64_t s = scramble_payload(payload, flags);
    scrambled.insert(s);
    EXPECT_EQ(unscramble_payload(s, flags), payload) << flags;
  }
  EXPECT_EQ(scrambled.size(), 16u);  // bit 4 selects only the alphabet
}

}  // namespace
