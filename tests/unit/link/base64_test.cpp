
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace zelto::common;

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;

constexpr const char* kOpenssl = "/usr/bin/openssl";
// Guard bytes around every output buffer: a routine that writes past the room it was given
// changes them.
constexpr uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 8;

// 30 octets with no zero byte, and their text.
const std::vector<uint8_t> kKey = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                   0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,
                                   0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
const std::string kKeyText = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e";

std::string encode_bytes(const std::vector<uint8_t>& in) {
  std::vector<char> out(base64_encoded_length(in.size()) + 1);
  EXPECT_EQ(base64_encode_bytes(in.data(), in.size(), out.data(), out.size()), 0);
  return std::string(out.data());
}

std::string encode_text(const std::string& in) {
  std::vector<char> out(base64_encoded_length(in.size()) + 1);
  EXPECT_EQ(base64_encode(in.c_str(), out.data(), out.size()), 0);
  return std::string(out.data());
}

// What `openssl base64 -A` makes of the bytes.
std::string openssl_base64(const TempDir& dir, const std::vector<uint8_t>& in) {
  const std::string in_path = dir / "in.bin";
  const std::string out_path = dir / "out.txt";
  testing_support::write_file(in_path, std::string(in.begin(), in.end()));
  std::remove(out_path.c_str());
  ChildProcess openssl({kOpenssl, "base64", "-A", "-in", in_path}, {}, out_path);
  EXPECT_EQ(openssl.wait(), 0);
  std::string text = testing_support::read_file(out_path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Runs the link's decoder with exactly `room` bytes of room inside a guarded buffer; returns its
// result and the bytes it left in the room.
struct Decoded {
  int result;
  std::vector<uint8_t> room;
};
Decoded link_decode(const std::string& text, std::size_t room) {
  std::vector<uint8_t> buf(room + 2 * kGuardBytes, kGuard);
  Decoded d{base64_decode(text.c_str(), buf.data() + kGuardBytes, room), {}};
  for (std::size_t i = 0; i < kGuardBytes; ++i) {
    EXPECT_EQ(buf[i], kGuard) << "written before the room";
    EXPECT_EQ(buf[kGuardBytes + room + i], kGuard) << "written past the room";
  }
  d.room.assign(buf.begin() + kGuardBytes, buf.begin() + kGuardBytes + room);
  return d;
}

TEST(Base64, EncodersAgreeWithOpensslOnRandomInput) {
  TempDir dir;
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<int> length(0, 97);
  std::uniform_int_distribution<int> octet(0, 255);
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> in(static_cast<std::size_t>(length(gen)));
    for (auto& b : in) b = static_cast<uint8_t>(octet(gen));
    const std::string expected = openssl_base64(dir, in);
    ASSERT_EQ(encode_bytes(in), expected) << "length " << in.size();

    // The zero-terminated encoder sees the bytes up to the first zero.
    std::string as_text;
    for (uint8_t b : in) {
      if (b == 0) break;
      as_text.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(encode_text(as_text), openssl_base64(dir, std::vector<uint8_t>(as_text.begin(), as_text.end())));

    // Both decoders give the bytes back.
    std::vector<uint8_t> strict(in.size() + 1);
    ASSERT_EQ(base64_decode_bytes(expected.data(), expected.size(), strict.data(), strict.size()),
              static_cast<long>(in.size()));
    strict.resize(in.size());
    EXPECT_EQ(strict, in);
    if (in.size() % 3 == 0) {
      Decoded d = link_decode(expected, in.size() + 1);
      ASSERT_EQ(d.result, 0);
      EXPECT_EQ(std::vector<uint8_t>(d.room.begin(), d.room.end() - 1), in);
      EXPECT_EQ(d.room.back(), 0);
    }
  }
}

TEST(Base64, KeySizedInputsAndPadding) {
  struct Case {
    std::size_t octets;
    std::size_t chars;
    const char* tail;
  };
  const Case cases[] = {{30, 40, "e"}, {31, 44, "Hw=="}, {32, 44, "ICA="}, {0, 0, ""}, {1, 4, "AQ=="}, {2, 4, "AQI="}};
  for (const Case& c : cases) {
    std::vector<uint8_t> in(c.octets);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    if (c.octets == 32) in[31] = in[30] = 0x20;  // a tail that is easy to work out: 0x1F 0x20 0x20
    const std::string text = encode_bytes(in);
    EXPECT_EQ(text.size(), c.chars) << c.octets;
    EXPECT_TRUE(text.ends_with(c.tail)) << c.octets << ": " << text;
    // Padding only at the end: none for whole groups, else one "=" per missing octet.
    const std::size_t pads = (3 - c.octets % 3) % 3;
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), static_cast<long>(pads)) << text;
    EXPECT_EQ(text.find('='), pads == 0 ? std::string::npos : text.size() - pads) << text;
  }
  EXPECT_EQ(encode_bytes(kKey), kKeyText);
}

TEST(Base64, KeyTextDecodesToThirtyOctetsAndAZero) {
  Decoded d = link_decode(kKeyText, 31);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(std::vector<uint8_t>(d.room.begin(), d.room.begin() + 30), kKey);
  EXPECT_EQ(d.room[30], 0);

  // The key store is larger than the key: only 31 bytes are written.
  std::vector<uint8_t> store(256, kGuard);
  ASSERT_EQ(base64_decode(kKeyText.c_str(), store.data(), store.size()), 0);
  EXPECT_EQ(store[30], 0);
  EXPECT_EQ(store[31], kGuard);
}

TEST(Base64, EmptyInputsGiveEmptyResults) {
  EXPECT_EQ(encode_text(""), "");
  Decoded d = link_decode("", 4);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.room[0], 0);
  uint8_t none[1];
  EXPECT_EQ(base64_decode_bytes("", 0, none, 0), 0);
}

TEST(Base64, TooLittleRoomIsRefusedWithoutWritingPastIt) {
  char small[40];
  std::fill(std::begin(small), std::end(small), 'x');
  EXPECT_EQ(base64_encode_bytes(kKey.data(), kKey.size(), small, sizeof small), -1);  // 40 + zero needed
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(base64_encode("abc", small, 4), -1);
  EXPECT_EQ(base64_encode("abc", nullptr, 0), -1);

  Decoded d = link_decode(kKeyText, 30);  // 30 octets and the zero need 31
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.room[0], 0);
  EXPECT_EQ(link_decode("QUJD", 0).result, -1);

  uint8_t out[29];
  EXPECT_EQ(base64_decode_bytes(kKeyText.data(), kKeyText.size(), out, sizeof out), -1);
}

// The link's decoder reads whole groups of alphabet characters; anything else must neither crash
// nor read or write out of bounds, and gives the values worked out below.
TEST(Base64, LinkDecoderOnMalformedText) {
  struct Case {
    const char* text;
    std::vector<uint8_t> octets;  // 3 per started group of 4 characters, then the zero
  };
  const Case cases[] = {
      {"QUJD", {'A', 'B', 'C', 0}},
      // Padding is not an alphabet character: the missing positions count as 0.
      {"QUI=", {'A', 'B', 0x00, 0}},
      {"QQ==", {'A', 0x00, 0x00, 0}},
      // A short last group: "QUJ" is Q=16 U=20 J=9 and a missing 0: 0x41 0x42 (9<<6)&0xFF.
      {"QUJ", {'A', 'B', 0x40, 0}},
      // A stray character is passed over and the group borrows the next group's first character;
      // the next group still starts four characters after this one ("D", then nothing: 3<<2).
      {"Q#UJD", {'A', 'B', 'C', 0x0C, 0x00, 0x00, 0}},
      // Embedded "=" counts as a stray character.
      {"QU=JD===", {'A', 'B', 'C', 0x0C, 0x00, 0x00, 0}},
      {"!!!!", {0, 0, 0, 0}},
      {"\xff\x80\x7f ", {0, 0, 0, 0}},
      {"QUJDQ", {'A', 'B', 'C', 0x40, 0x00, 0x00, 0}},
  };
  for (const Case& c : cases) {
    Decoded d = link_decode(c.text, c.octets.size());
    EXPECT_EQ(d.result, 0) << c.text;
    EXPECT_EQ(d.room, c.octets) << c.text;
  }
}

TEST(Base64, StrictDecoderAcceptsOnlyWellFormedText) {
  struct Case {
    std::string text;
    long octets;  // -1: refused
  };
  const Case cases[] = {
      {"", 0},      {"QUJD", 3},   {"QUI=", 2},      {"QQ==", 1},      {kKeyText, 30},
      {"QQ=", -1},  {"QUJ", -1},   {"QUJDQ", -1},    {"Q===", -1},     {"====", -1},
      {"=QUJ", -1}, {"QU=D", -1},  {"QQ==QUJD", -1}, {"QUJD====", -1}, {"QUJ#", -1},
      {"QU D", -1}, {"QUJ\n", -1}, {"QUJ-", -1},     {"QUJ_", -1},     {std::string("QU\0D", 4), -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.text.size() + kGuardBytes, kGuard);
    const long n = base64_decode_bytes(c.text.data(), c.text.size(), out.data(), c.text.size());
    EXPECT_EQ(n, c.octets) << c.text;
    for (std::size_t i = c.text.size(); i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << c.text;
  }
}

TEST(Base64, InlineKeyIsExactlyFortyCharactersAfterTheMarker) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string key39 = kKeyText.substr(0, 39);
  const Case cases[] = {
      {"inline:" + kKeyText, true},
      {"\ninline:" + kKeyText + "|2^31|1:1\n</IppSrtpKey>", true},
      {"AES_CM_128_HMAC_SHA1_80 inline:" + kKeyText + "\n", true},
      {"inline:" + key39, false},            // one short
      {"inline:" + key39 + "|", false},      // one short, then a separator
      {"inline:" + kKeyText + "A", false},   // one too many
      {"inline:" + kKeyText + "==", false},  // padding belongs to the run
      {"inline:" + key39 + "=", false},      // 40 characters, but not 30 octets
      {"inline: " + kKeyText, false},        // the run starts right after the marker
      {kKeyText, false},                     // no marker
      {"inline:", false},
      {"", false},
  };
  for (const Case& c : cases) {
    uint8_t key[kSrtpKeyOctets];
    std::fill(std::begin(key), std::end(key), kGuard);
    EXPECT_EQ(decode_inline_srtp_key(c.text.data(), c.text.size(), key), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(std::begin(key), std::end(key)), kKey);
    } else {
      EXPECT_EQ(std::count(std::begin(key), std::end(key), kGuard), static_cast<long>(kSrtpKeyOctets)) << c.text;
    }
  }
  // The length given bounds the search: a key cut by it is refused.
  const std::string whole = "inline:" + kKeyText;
  uint8_t key[kSrtpKeyOctets];
  EXPECT_FALSE(decode_inline_srtp_key(whole.data(), whole.size() - 1, key));
}

}  // namespace
