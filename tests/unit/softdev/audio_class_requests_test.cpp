/*
 * Drives the soft device's audio class request handling through a shared fixture and checks the
 * reply records the writer receives and the log lines each request leaves. Feature-unit mute and
 * volume requests run as an ordered script, where each GET_CUR answers what the latest SET_CUR
 * stored. Requests the device does not answer return 0, write nothing and change no stream or
 * control state. GET_INTERFACE answers follow earlier SET_INTERFACE calls on the same interface. A
 * failing writer turns every answered request into an unanswered one with an error log.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "softdev/soft_device.h"
#include "tests/unit/softdev/audio_class_requests_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using namespace audio_class_testing;

// ---------------------------------------------------------------------------------------------
// Mute and volume

TEST_F(AudioClassRequestsTest, MuteAndVolumeAnswerTheLastSetValueAndTheRangeLeavesItAlone) {
  // Each step pairs a setup packet and its data stage with the expected reply bytes and one log
  // line that must appear exactly once.
  struct Step {
    ControlSetup setup;
    Bytes data;
    std::optional<Bytes> answer;  // nullopt: status reply
    const char* log_line;
  };
  // Order matters because each GET_CUR reads what the latest SET_CUR left. After SET_CUR volume
  // with 0x34,0x12, GET_CUR keeps answering 0x34,0x12 across GET_MIN, GET_MAX and GET_RES, which
  // answer fixed range bytes. The one-byte volume set after that still leaves 0x34,0x12.
  const Step steps[] = {
      {feature_unit(GET_CUR, kVolume, 2), {}, Bytes{0xFB, 0xFF}, "VOL CONTROL returns m_wVol = \xFB\xFF"},
      {feature_unit(SET_CUR, kMute, 1), {0x01}, std::nullopt, "VOL CONTROL returns m_bMuted = \x01"},
      {feature_unit(GET_CUR, kMute, 1), {}, Bytes{0x01}, "MUTE CONTROL returns muted = true"},
      {feature_unit(SET_CUR, kMute, 1), {0x00}, std::nullopt, "VOL CONTROL returns m_bMuted = "},
      {feature_unit(GET_CUR, kMute, 1), {}, Bytes{0x00}, "MUTE CONTROL returns muted = false"},
      {feature_unit(SET_CUR, kVolume, 2), {0x34, 0x12}, std::nullopt, "VOL CONTROL returns m_wVol = \x34\x12"},
      {feature_unit(GET_MIN, kVolume, 2), {}, Bytes{0xFF, 0xE2}, "VOLUME_CONTROL returning 0xFFE2= - 30dB "},
      {feature_unit(GET_CUR, kVolume, 2), {}, Bytes{0x34, 0x12}, "VOL CONTROL returns m_wVol = \x34\x12"},
      {feature_unit(GET_MAX, kVolume, 2), {}, Bytes{0x00, 0x00}, "VOLUME_CONTROL returning 0x0000=0 dB "},
      {feature_unit(GET_RES, kVolume, 2), {}, Bytes{0x00, 0x01}, "VOLUME_CONTROL returning 0x0001 = dB "},
      {feature_unit(GET_CUR, kVolume, 2), {}, Bytes{0x34, 0x12}, "VOL CONTROL returns m_wVol = \x34\x12"},
      // A volume set whose data stage did not arrive keeps the value.
      {feature_unit(SET_CUR, kVolume, 2), {0x77}, std::nullopt, "VOL CONTROL returns m_wVol = \x34\x12"},
      // Another control of the feature unit: logged as unhandled, still acknowledged.
      {feature_unit(SET_CUR, kBass, 1), {0x10}, std::nullopt, "Request Falls under other Category "},
  };
  for (const auto& s : steps) {
    // The high byte of wValue is the control selector, so a failure names both the request and the
    // control.
    SCOPED_TRACE(std::string("bRequest ") + std::to_string(s.setup.bRequest) + " selector " +
                 std::to_string(s.setup.wValue >> 8));
    // Cleared per step so that record 0 is always this step's reply.
    writer_.clear();
    LogCapture log(ZELTO_DBG_VDBG);
    // run returns 1 when the request was answered with a reply record.
    ASSERT_EQ(run(s.setup, s.data), 1);
    ASSERT_EQ(writer_.records().size(), 1u);
    // A status reply carries no data, so a nullopt answer compares against empty bytes and an
    // actual_length of 0.
    EXPECT_EQ(writer_.data(0), s.answer.value_or(Bytes{}));
    EXPECT_EQ(writer_.header(0).actual_length, s.answer ? s.answer->size() : 0u);
    EXPECT_EQ(writer_.header(0).seqnum, seqnum_);
    EXPECT_EQ(writer_.header(0).status, 0u);
    EXPECT_EQ(log.count(s.log_line), 1) << log.text();
    // Bit 7 of bmRequestType set means device-to-host, so each request must log exactly one Get or
    // Set class-specific line to match its direction.
    EXPECT_EQ(log.count((s.setup.bmRequestType & 0x80) ? "Get Class Specific Request" : "Set Class Specific Request"),
              1);
  }
}

// Every case returns 0 and writes no record, and afterwards the stream flags, mute and volume
// still hold their preset values.
TEST_F(AudioClassRequestsTest, RequestsTheDeviceDoesNotAnswerWriteNothing) {
  const ControlSetup cases[] = {
      feature_unit(GET_MIN, kMute, 1),                          // mute has no range
      feature_unit(0x04, kVolume, 2),                           // SET_RES
      {kClassInterfaceOut, SET_CUR, 0x0100, 1, 3},              // class request to a streaming interface
      {kStandardInterfaceIn, USB_REQ_GET_STATUS, 0, 2, 2},      // standard, not SET/GET_INTERFACE
      {kStandardInterfaceOut, USB_REQ_SET_INTERFACE, 0, 5, 0},  // no audio interface
  };
  // Puts known values into the stream flags so the checks after the loop can show that no case
  // touched them.
  preset_stream_state();
  for (const auto& setup : cases) {
    // The low byte of wIndex is the interface number.
    SCOPED_TRACE(std::to_string(setup.bRequest) + " to interface " + std::to_string(setup.wIndex & 0xFF));
    // Each case gets a three-byte data stage, so even the SET requests carry data that must not be
    // applied.
    EXPECT_EQ(run(setup, {0x01, 0x02, 0x03}), 0);
    EXPECT_TRUE(writer_.records().empty());
  }
  EXPECT_EQ(plug_.state.spk_active.load(), kUntouched);
  EXPECT_EQ(plug_.state.mic_active.load(), kUntouched);
  EXPECT_EQ(soft_device().m_bMuted, 0);
  EXPECT_EQ(soft_device().m_wVol, kInitialVolume);
}

// GET_INTERFACE answers one byte: the alternate setting last stored for that interface, starting
// at 0.
TEST_F(AudioClassRequestsTest, GetInterfaceAnswersTheCurrentAlternate) {
  struct Step {
    ControlSetup setup;
    std::optional<uint8_t> answer;  // nullopt: status reply to a SET_INTERFACE
  };
  // Trace: after set_interface(1, 1), interface 1 answers 1 while interface 2 stays 0.
  // set_interface(1, 2) still gets a status reply, yet interface 1 keeps answering 1.
  // set_interface(1, 0) brings it back to 0, and interface 0 answers 0 throughout.
  const Step steps[] = {
      {get_interface(0), 0}, {get_interface(1), 0}, {get_interface(2), 0},     {set_interface(1, 1), {}},
      {get_interface(1), 1}, {get_interface(2), 0}, {set_interface(2, 1), {}}, {set_interface(1, 2), {}},
      {get_interface(1), 1}, {get_interface(2), 1}, {set_interface(1, 0), {}}, {get_interface(1), 0},
      {get_interface(0), 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.setup.bRequest) + " interface " + std::to_string(s.setup.wIndex) + " value " +
                 std::to_string(s.setup.wValue));
    writer_.clear();
    ASSERT_EQ(run(s.setup), 1);
    ASSERT_EQ(writer_.records().size(), 1u);
    EXPECT_EQ(writer_.data(0), s.answer ? Bytes{*s.answer} : Bytes{});
  }
}

// With every write failing, each answered request returns 0 and logs the write failure once.
TEST_F(AudioClassRequestsTest, AFailedReplyWriteIsLoggedAndReportedAsUnanswered) {
  const ControlSetup cases[] = {feature_unit(GET_CUR, kMute, 1), feature_unit(SET_CUR, kVolume, 2), set_interface(2, 1),
                                get_interface(1)};
  // The four cases cover a GET reply, a SET status reply, a SET_INTERFACE status and a
  // GET_INTERFACE reply, so every reply path meets the failing write.
  writer_.fail_with(31);
  for (const auto& setup : cases) {
    // A fresh capture per case makes the count belong to this request alone.
    LogCapture log(ZELTO_DBG_ERR);
    EXPECT_EQ(run(setup, {0x00, 0x01}), 0);
    EXPECT_EQ(log.count("Write dev failed"), 1);
  }
}

}  // namespace
