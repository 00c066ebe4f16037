/*
 * Checks the key handed to the phone when a speaker stream starts, with playback mode on and the
 * device paired. Each SET_INTERFACE to alternate 1 on interface 1 sends two documents, and the
 * first carries the key. Two starts give two different keys. A failing random source logs its
 * error code and sends no documents, yet the speaker still starts. With a printable scripted
 * source, no part of the key text appears in the log even at the fullest level.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "softdev/soft_device.h"
#include "tests/unit/softdev/audio_class_requests_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using namespace audio_class_testing;

// ---------------------------------------------------------------------------------------------
// The key the phone is handed for each speaker stream

// Keys from a fixed source, so that a key that reaches the log can be searched for.
constexpr uint8_t kScriptedKeyFirst = 'a';
// Writes 'a', 'b', 'c' and so on, so the key's bytes are plain text that can be searched for in
// the log; 0 means success.
int printable_source(uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(kScriptedKeyFirst + i);
  return 0;
}
// The non-zero result 9 must reappear as the error code in the log line.
int failing_source(uint8_t*, std::size_t) { return 9; }

TEST_F(AudioClassRequestsTest, ARepeatedSpeakerStartHandsThePhoneANewKey) {
  settings_->PLAYBACK_MODE_EN = 1;
  soft_device().Soft_device_state.store(PAIRED);
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run(set_interface(1, 1)), 1);
    const auto docs = sent_documents();
    ASSERT_EQ(docs.size(), 2u);
    keys.push_back(docs[0]);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(AudioClassRequestsTest, AFailedKeyDrawStartsTheSpeakerWithoutTellingThePhone) {
  settings_->PLAYBACK_MODE_EN = 1;
  soft_device().Soft_device_state.store(PAIRED);
  // The key sent by this first start is drained, so the emptiness check below covers only the
  // second start.
  ASSERT_EQ(run(set_interface(1, 1)), 1);  // an earlier stream's key
  sent_documents();
  set_srtp_random_source(failing_source);
  writer_.clear();
  LogCapture log(ZELTO_DBG_VDBG);

  ASSERT_EQ(run(set_interface(1, 1)), 1);

  EXPECT_EQ(log.count("srtp key generation failed with error code 9"), 1);
  EXPECT_TRUE(sent_documents().empty());
  EXPECT_EQ(plug_.state.spk_active.load(), 1);
  EXPECT_EQ(plug_.state.first_render_pk.load(), 1);
  ASSERT_EQ(writer_.records().size(), 1u);
  const PcAppSrtpKey key = pc_app_srtp_key();
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(AudioClassRequestsTest, TheKeyNeverReachesTheLogEvenAtTheDumpLevel) {
  settings_->PLAYBACK_MODE_EN = 1;
  soft_device().Soft_device_state.store(PAIRED);
  set_srtp_random_source(printable_source);
  LogCapture log(ZELTO_DBG_FULL);

  ASSERT_EQ(run(set_interface(1, 1)), 1);

  const auto docs = sent_documents();
  ASSERT_EQ(docs.size(), 2u);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Spk Active"), std::string::npos);
  const std::string open = "<PcAppSrtpKey>";
  // Takes kSrtpKeyTextChars characters after the opening tag. The log is then searched for that
  // text, its first 8 characters and the raw source bytes.
  const std::string key_text = docs[0].substr(docs[0].find(open) + open.size(), kSrtpKeyTextChars);
  EXPECT_EQ(logged.find(key_text), std::string::npos);
  EXPECT_EQ(logged.find(key_text.substr(0, 8)), std::string::npos);
  EXPECT_EQ(logged.find("abcdefgh"), std::string::npos);
}

}  // namespace
