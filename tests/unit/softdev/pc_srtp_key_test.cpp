/*
 * Checks SRTP key making against a scripted random source and against OpenSSL. A draw with any
 * zero octet is logged and drawn again. A failed draw ends the attempt with a failure line and
 * zeroes both the key and the text. A good draw yields the octets and their base64 text. Through
 * set_srtp_random_source, make_pc_app_srtp_key stores the key in the media streams, a failed call
 * clears the stored key, and no key material reaches the log.
 */
#include "softdev/audio/pc_srtp_key.h"
#include "media/media_streams_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_streams_scope.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using testing_support::LogCapture;
using Octets = std::array<uint8_t, kSrtpKeyOctets>;

// Log lines are counted by these texts. The failure line is a prefix, and each case appends the
// draw's status to it.
constexpr const char* kRedrawLine = "Not a valid srtp key length. Generating key again..";
constexpr const char* kFailureLine = "srtp key generation failed with error code";

// A random source that plays back a script of draws: a status, and the octets of a good draw.
struct Draw {
  int status;
  Octets octets;
};
// scripted_source is passed as a plain function with no context, so its script and position live
// at namespace scope; SetUp and each case reset them.
std::vector<Draw> script;
std::size_t draws_taken = 0;

int scripted_source(uint8_t* out, std::size_t n) {
  // at() throws when the code draws more often than scripted, which fails the test instead of
  // reading past the script.
  const Draw& d = script.at(draws_taken++);
  // A failing draw may leave anything behind; make that visible.
  std::memset(out, 0x5A, n);
  // Copies min(n, octets) bytes, so a request longer than Octets keeps 0x5A in its tail.
  if (d.status == 0) std::memcpy(out, d.octets.data(), std::min(n, d.octets.size()));
  return d.status;
}

Octets counting_octets(uint8_t first) {
  Octets o;
  // first + i wraps at 256, so first must leave room for every octet to stay non-zero; 1, 0x10 and
  // 'A' all do.
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = static_cast<uint8_t>(first + i);
  return o;
}
// A draw the code must reject; at must lie inside the array, since operator[] is unchecked.
Octets with_zero_at(std::size_t at) {
  Octets o = counting_octets(0x41);
  o[at] = 0;
  return o;
}

std::string base64_of(const Octets& o) {
  // Zero-initialized with room for the terminator, so the encoded text always ends.
  char text[kSrtpKeyTextChars + 1] = {};
  EXPECT_EQ(base64_encode_bytes(o.data(), o.size(), text, sizeof text), 0);
  return text;
}

Octets decoded(const char* text) {
  Octets o{};
  // Octets{} starts zeroed, and the decoder must return exactly kSrtpKeyOctets.
  EXPECT_EQ(base64_decode_bytes(text, std::strlen(text), o.data(), o.size()), static_cast<long>(kSrtpKeyOctets));
  return o;
}

class PcSrtpKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    draws_taken = 0;
  }
  // Puts back the default source so later tests do not draw from a stale script.
  void TearDown() override { set_srtp_random_source(nullptr); }

  MediaStreamsScope media_;
  zelto::media::MediaStreamsControl media_control_{*media_};
};

TEST_F(PcSrtpKeyTest, DrawsUntilNoOctetIsZeroAndStopsAtAFailedDraw) {
  const Octets good = counting_octets(1);
  struct Case {
    const char* name;
    std::vector<Draw> draws;
    bool made;
    int redraw_lines;
    const char* failure_line;  // nullptr: none
  };
  const Case cases[] = {
      {"first draw good", {{0, good}}, true, 0, nullptr},
      {"zero octet at the end, then good", {{0, with_zero_at(29)}, {0, good}}, true, 1, nullptr},
      {"zero octets twice, then good", {{0, with_zero_at(0)}, {0, with_zero_at(14)}, {0, good}}, true, 2, nullptr},
      {"failed draw", {{7, {}}}, false, 0, "srtp key generation failed with error code 7"},
      {"zero octet, then failed draw",
       {{0, with_zero_at(3)}, {-2, {}}},
       false,
       1,
       "srtp key generation failed with error code -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // draws_taken must equal the script's length, which proves no extra draw after a good or a
    // failed one. The redraw lines count the rejected draws, e.g. 2 for zeros at 0 and 14.
    script = c.draws;
    draws_taken = 0;
    LogCapture log(ZELTO_DBG_FULL);
    PcSrtpKey key;
    PcSrtpKeyText text;
    // Filled with 'x' so that, on failure, only an active clear passes the all-zero check.
    std::memset(text, 'x', sizeof text);

    EXPECT_EQ(make_pc_srtp_key(scripted_source, key, text), c.made);
    EXPECT_EQ(draws_taken, c.draws.size());
    EXPECT_EQ(log.count(kRedrawLine), c.redraw_lines);
    // The key array has one element past the octets, and it must be 0 whether the call succeeded
    // or failed.
    EXPECT_EQ(key[kSrtpKeyOctets], 0);
    if (c.made) {
      EXPECT_EQ(std::string(text), base64_of(good));
      EXPECT_TRUE(std::equal(good.begin(), good.end(), key));
      EXPECT_EQ(log.count(kFailureLine), 0);
    } else {
      EXPECT_EQ(log.count(c.failure_line), 1);
      EXPECT_TRUE(std::all_of(std::begin(key), std::end(key), [](uint8_t b) { return b == 0; }));
      EXPECT_TRUE(std::all_of(std::begin(text), std::end(text), [](char ch) { return ch == 0; }));
    }
  }
}

TEST_F(PcSrtpKeyTest, OpenSslKeysAreFortyCharactersOfThirtyNonZeroOctetsAndDifferEachTime) {
  PcSrtpKey key;
  PcSrtpKeyText first, second;
  ASSERT_TRUE(make_pc_srtp_key(openssl_random_source, key, first));
  EXPECT_EQ(std::strlen(first), kSrtpKeyTextChars);
  const Octets octets = decoded(first);
  EXPECT_TRUE(std::equal(octets.begin(), octets.end(), key));
  EXPECT_EQ(std::count(octets.begin(), octets.end(), 0), 0);

  ASSERT_TRUE(make_pc_srtp_key(openssl_random_source, key, second));
  // Two independent OpenSSL draws of this size are expected to differ.
  EXPECT_STRNE(first, second);
}

TEST_F(PcSrtpKeyTest, TheStoredKeyFollowsTheLastDrawAndAFailedDrawLeavesNoEarlierKey) {
  const Octets good = counting_octets(0x10);
  // The first call takes two draws: the rejected one, then the good one. The second call takes the
  // third, which fails with status 3.
  script = {{0, with_zero_at(5)}, {0, good}, {3, {}}};
  set_srtp_random_source(scripted_source);

  PcSrtpKeyText text;
  ASSERT_TRUE(make_pc_app_srtp_key(media_control_, text));
  const PcAppSrtpKey stored = media_->srtp_keys.pc_app_srtp_key_copy();
  EXPECT_TRUE(std::equal(good.begin(), good.end(), stored.begin()));
  EXPECT_EQ(stored[kSrtpKeyOctets], 0);
  EXPECT_EQ(decoded(text), good);

  EXPECT_FALSE(make_pc_app_srtp_key(media_control_, text));
  const PcAppSrtpKey cleared = media_->srtp_keys.pc_app_srtp_key_copy();
  // A failed call does not keep the earlier key; the stored copy is zeroed.
  EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(PcSrtpKeyTest, NeitherTheOctetsNorTheTextReachTheLog) {
  // Printable octets, so that a key written with %s or %c would show up as such.
  const Octets good = counting_octets('A');
  script = {{0, with_zero_at(7)}, {0, good}};
  set_srtp_random_source(scripted_source);
  LogCapture log(ZELTO_DBG_FULL);

  PcSrtpKeyText text;
  ASSERT_TRUE(make_pc_app_srtp_key(media_control_, text));
  const std::string logged = log.text();
  EXPECT_NE(logged.find(kRedrawLine), std::string::npos);
  EXPECT_EQ(logged.find(text), std::string::npos);
  // Searches for the first eight octets of the accepted key, "ABCDEFGH". The rejected draw has a
  // zero at index 7, so a logged copy of it would not produce a match.
  EXPECT_EQ(logged.find(std::string(good.begin(), good.begin() + 8)), std::string::npos);
}

}  // namespace
