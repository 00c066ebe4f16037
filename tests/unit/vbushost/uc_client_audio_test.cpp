// The call's isochronous audio: requests on 10 ms absolute deadlines with few outstanding, the
// recorded microphone, and latency marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/vbushost/uc_client_fixture.h"
#include "tools/vbus-host/wav_file.h"

using namespace uc_client_test;

TEST_F(UcClientTest, TheCallsAudioStreamsRunOnTenMillisecondDeadlinesWithFewRequestsOutstanding) {
  char templ[] = "/tmp/vbushost-uc-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  options_.call_audio = true;
  options_.heartbeat_ms = 0;
  options_.audio.tone_hz = 1000;
  options_.audio.tone_dbfs = -6;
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

  // Late and irregular ticks still make one period per 10 ms since the start.
  for (uint64_t t : {t0 + 10, t0 + 25, t0 + 31}) {
    now_ = t;
    uc.tick(now_);
  }
  auto outs = open(1);
  auto ins = open(2);
  ASSERT_EQ(outs.size(), 3u);
  ASSERT_EQ(ins.size(), 2u);  // the third period found two IN requests outstanding
  const SubmitRequest& out = outs.front();
  EXPECT_EQ(out.direction, kUsbipDirOut);
  EXPECT_EQ(out.transfer_buffer_length, 320u);
  EXPECT_EQ(out.number_of_packets, 10u);
  ASSERT_EQ(out.out_data.size(), 320u + 160u);
  int peak = 0;
  for (std::size_t i = 0; i < 320; i += 2) peak = std::max(peak, std::abs(static_cast<int16_t>(out.out_data[i] | (out.out_data[i + 1] << 8))));
  EXPECT_NEAR(peak, 32767 * std::pow(10.0, -6.0 / 20), 2);
  EXPECT_EQ(ins.front().transfer_buffer_length, 320u);
  EXPECT_EQ(ins.front().direction, kUsbipDirIn);

  // Three OUT requests outstanding: the next period's audio is skipped until one is acknowledged.
  now_ = t0 + 40;
  uc.tick(now_);
  EXPECT_EQ(open(1).size(), 3u);
  reply(outs[0], 0, Bytes(160, 0), 0);
  Bytes audio(320 + 160, 0);
  for (std::size_t i = 0; i < 320; ++i) audio[i] = static_cast<uint8_t>(i);
  reply(ins[0], 0, audio, 320);
  now_ = t0 + 50;
  uc.tick(now_);
  EXPECT_EQ(open(1).size(), 3u);
  EXPECT_EQ(uc.audio().out_acked(), 1u);
  EXPECT_EQ(uc.audio().out_skipped(), 1u);
  EXPECT_EQ(uc.audio().in_bytes(), 320u);

  // Hanging up closes both streams; no audio requests follow.
  input(padded("010300"));
  answer_control();
  interfaces.clear();
  for (const auto& r : sent_)
    if (r.ep == 0 && r.setup.request == 11) interfaces.emplace_back(r.setup.index, r.setup.value);
  EXPECT_EQ(interfaces, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}, {1, 0}, {2, 0}}));
  const std::size_t before = sent_.size();
  now_ = t0 + 100;
  uc.tick(now_);
  EXPECT_EQ(sent_.size(), before);
  WavAudio recorded;
  std::string error;
  ASSERT_TRUE(read_wav(options_.audio.record_path, recorded, error)) << error;
  EXPECT_EQ(recorded.samples.size(), 160u);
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
  options_.audio.out_outstanding = 16;
  UcClient& uc = start();
  input(padded("010100"));
  answer_control();
  const uint64_t t0 = now_;
  for (uint64_t k = 1; k <= 7; ++k) {
    now_ = t0 + 10 * k;
    uc.tick(now_);
  }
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
