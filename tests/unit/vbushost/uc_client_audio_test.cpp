// The call's isochronous audio: requests kept outstanding in both directions and each answered
// one replaced at once, the periods in which the device took no speaker audio, the recorded
// microphone, and latency marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "tests/unit/vbushost/uc_client_fixture.h"
#include "tools/vbus-host/wav_file.h"

using namespace uc_client_test;

namespace {

constexpr std::size_t kOutSamples = 160;  // 10 ms at the fixture's 16 kHz
constexpr double kToneHz = 1000;
constexpr double kToneDbfs = -6;

int16_t sample_at(const SubmitRequest& r, std::size_t i) {
  return static_cast<int16_t>(r.out_data[2 * i] | (r.out_data[2 * i + 1] << 8));
}

// The speaker samples of the requests one after the other.
std::vector<int16_t> speaker_signal(const std::vector<SubmitRequest>& sent) {
  std::vector<int16_t> out;
  for (const SubmitRequest& r : sent) {
    if (r.ep != 1) continue;
    for (std::size_t i = 0; i < kOutSamples; ++i) out.push_back(sample_at(r, i));
  }
  return out;
}

}  // namespace

TEST_F(UcClientTest, TheCallsAudioStreamsKeepTheirRequestsOutstandingAndReplaceEachAnsweredOneAtOnce) {
  char templ[] = "/tmp/vbushost-uc-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  options_.call_audio = true;
  options_.heartbeat_ms = 0;
  options_.audio.tone_hz = kToneHz;
  options_.audio.tone_dbfs = kToneDbfs;
  options_.audio.record_path = dir + "/mic.wav";
  options_.audio.out_outstanding = 3;
  options_.audio.in_outstanding = 2;
  UcClient& uc = start();
  input(padded("010100"));
  // The in-call state, the LED, then both streams to alternate 1.
  answer_control();
  std::vector<std::pair<uint16_t, uint16_t>> interfaces;
  for (const auto& r : sent_)
    if (r.ep == 0 && r.setup.request == 11) interfaces.emplace_back(r.setup.index, r.setup.value);
  EXPECT_EQ(interfaces, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}}));
  const uint64_t t0 = now_;
  EXPECT_EQ(uc.next_deadline(), t0 + 10);

  // The first period fills both directions: the speaker's lead and the microphone's requests.
  now_ = t0 + 10;
  uc.tick(now_);
  auto outs = open(1);
  auto ins = open(2);
  ASSERT_EQ(outs.size(), 3u);
  ASSERT_EQ(ins.size(), 2u);
  const SubmitRequest& out = outs.front();
  EXPECT_EQ(out.direction, kUsbipDirOut);
  EXPECT_EQ(out.transfer_buffer_length, 2 * kOutSamples);
  EXPECT_EQ(out.number_of_packets, 10u);
  ASSERT_EQ(out.out_data.size(), 2 * kOutSamples + 160u);
  int peak = 0;
  for (std::size_t i = 0; i < kOutSamples; ++i) peak = std::max(peak, std::abs(static_cast<int>(sample_at(out, i))));
  EXPECT_NEAR(peak, 32767 * std::pow(10.0, kToneDbfs / 20), 2);
  EXPECT_EQ(ins.front().transfer_buffer_length, 2 * kOutSamples);
  EXPECT_EQ(ins.front().direction, kUsbipDirIn);

  // Nothing more while everything is outstanding, however many periods pass; a period in which
  // the device took none of the speaker audio is counted.
  for (uint64_t t : {t0 + 20, t0 + 25, t0 + 31}) {
    now_ = t;
    uc.tick(now_);
  }
  EXPECT_EQ(open(1).size(), 3u);
  EXPECT_EQ(open(2).size(), 2u);
  EXPECT_EQ(uc.audio().out_skipped(), 2u);

  // Each answer brings the next request at once, before the host's next period.
  const std::size_t sent_before = sent_.size();
  reply(outs[0], 0, Bytes(160, 0), 0);
  EXPECT_EQ(open(1).size(), 3u);
  Bytes audio(2 * kOutSamples + 160, 0);
  for (std::size_t i = 0; i < 2 * kOutSamples; ++i) audio[i] = static_cast<uint8_t>(i);
  reply(ins[0], 0, audio, 2 * kOutSamples);
  EXPECT_EQ(open(2).size(), 2u);
  EXPECT_EQ(sent_.size(), sent_before + 2);
  now_ = t0 + 40;
  uc.tick(now_);
  EXPECT_EQ(sent_.size(), sent_before + 2);
  EXPECT_EQ(uc.audio().out_acked(), 1u);
  EXPECT_EQ(uc.audio().out_skipped(), 2u);  // the device took audio in this period
  EXPECT_EQ(uc.audio().in_bytes(), 2 * kOutSamples);

  // The requests carry the tone without a break between them: each sample follows the one
  // before by the tone's step.
  const std::vector<int16_t> tone = speaker_signal(sent_);
  ASSERT_EQ(tone.size(), 4 * kOutSamples);
  const double amplitude = 32767 * std::pow(10.0, kToneDbfs / 20);
  const double step = 2 * std::numbers::pi * kToneHz / 16000;
  const double phase0 = std::asin(std::clamp(tone[0] / amplitude, -1.0, 1.0));
  const double sign = tone[1] >= tone[0] ? 1.0 : -1.0;
  const double start = sign > 0 ? phase0 : std::numbers::pi - phase0;
  for (std::size_t i = 0; i < tone.size(); ++i) {
    ASSERT_NEAR(tone[i], amplitude * std::sin(start + step * static_cast<double>(i)), 3) << i;
  }

  // Hanging up closes both streams; neither answers nor periods bring requests afterwards.
  input(padded("010300"));
  answer_control();
  interfaces.clear();
  for (const auto& r : sent_)
    if (r.ep == 0 && r.setup.request == 11) interfaces.emplace_back(r.setup.index, r.setup.value);
  EXPECT_EQ(interfaces, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}, {1, 0}, {2, 0}}));
  const std::size_t before = sent_.size();
  reply(open(1).front(), 0, Bytes(160, 0), 0);
  now_ = t0 + 100;
  uc.tick(now_);
  EXPECT_EQ(sent_.size(), before);
  WavAudio recorded;
  std::string error;
  ASSERT_TRUE(read_wav(options_.audio.record_path, recorded, error)) << error;
  EXPECT_EQ(recorded.samples.size(), kOutSamples);
  EXPECT_EQ(recorded.samples[1], 0x0302);
  std::filesystem::remove_all(dir);
}

// Marks every third period: a tone sounds only in the marked periods; a played file is sent whole
// (it carries its own marks), its samples running on across the periods.
struct MarkCase {
  const char* name;
  bool file;
};

class LatencyMarks : public UcClientTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(LatencyMarks, MarkedPeriodsAreLoggedWhenSentAndOnlyATonesOthersAreSilent) {
  constexpr std::size_t kFileSamples = 1000;  // not a whole number of periods: the loop shows
  constexpr std::size_t kPeriodBytes = 320;   // 10 ms at 16 kHz, 16-bit mono
  options_.call_audio = true;
  options_.heartbeat_ms = 0;
  if (GetParam().file) {
    for (std::size_t i = 0; i < kFileSamples; ++i) options_.audio.play.push_back(static_cast<int16_t>(i + 1));
  } else {
    options_.audio.tone_hz = 1000;
  }
  options_.audio.mark_every_ms = 30;
  // The first period sends the whole lead: seven periods of the signal.
  options_.audio.out_outstanding = 7;
  UcClient& uc = start();
  input(padded("010100"));
  answer_control();
  now_ += 10;
  uc.tick(now_);
  const auto outs = open(1);
  ASSERT_EQ(outs.size(), 7u);
  std::size_t played = 0;
  for (std::size_t p = 0; p < outs.size(); ++p) {
    const Bytes& d = outs[p].out_data;
    const bool sounding = std::any_of(d.begin(), d.begin() + kPeriodBytes, [](uint8_t b) { return b != 0; });
    EXPECT_EQ(sounding, GetParam().file || p % 3 == 0) << p;
    if (!GetParam().file) continue;
    for (std::size_t i = 0; i < kPeriodBytes / 2; ++i, ++played) {
      const int16_t v = static_cast<int16_t>(d[2 * i] | d[2 * i + 1] << 8);
      ASSERT_EQ(v, static_cast<int16_t>(played % kFileSamples + 1)) << "period " << p << " sample " << i;
    }
  }
  std::size_t marks = 0;
  for (std::size_t at = events_.find("\"event\":\"speaker_mark\""); at != std::string::npos;
       at = events_.find("\"event\":\"speaker_mark\"", at + 1)) {
    const std::string expected = "\"event\":\"speaker_mark\",\"period\":" + std::to_string(marks * 3) + ",";
    EXPECT_EQ(events_.compare(at, expected.size(), expected), 0) << events_.substr(at, 80);
    ++marks;
  }
  EXPECT_EQ(marks, 3u);
  EXPECT_NE(events_.find("\"monotonic_us\":"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, LatencyMarks, ::testing::Values(MarkCase{"tone", false}, MarkCase{"file", true}),
                         [](const auto& info) { return std::string(info.param.name); });
