// Streams against a private sound server: audio rendered to a null sink is heard on its monitor,
// a resampled stream frees whole periods, the render buffer's rules hold, a sine source is captured
// in 10 ms packets, a capture overflow drops the oldest packet and marks the gap, and the thread
// that moves the frames runs in the real-time class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio/core_audio.h"
#include "platform/audio/endpoint_store.h"
#include "platform/os/fault.h"
#include "platform/os/realtime.h"
#include "tests/unit/audio/audio_stream_fixture.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 8000.0;

double rms(const std::vector<int16_t>& s, size_t from) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < s.size(); ++i, ++n) sum += static_cast<double>(s[i]) * s[i];
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

TEST_F(Streams, RenderedToneIsHeardOnTheSinksMonitor) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  start(setup);
  ASSERT_NE(daemon_->add_monitor_source("spk", "spk_heard"), testing_support::kNoModule);
  Started s = start_stream("spk");
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(s.client->get_render_client(&render), kSOk);
  ASSERT_EQ(s.format.bits_per_sample, 16);
  Started heard = start_stream("spk_heard");
  ASSERT_EQ(heard.format, s.format);
  std::shared_ptr<CaptureClient> capture;
  ASSERT_EQ(heard.client->get_capture_client(&capture), kSOk);

  std::atomic<bool> stop{false};
  std::atomic<int> periods{0};
  std::atomic<int> errors{0};
  std::thread renderer([&] {
    uint64_t phase = 0;
    while (!stop) {
      if (platform::wait_one(*s.event, kEventWaitMs) != platform::kWaitObject0) continue;
      ++periods;
      uint32_t padding = 0;
      if (s.client->get_current_padding(&padding) != kSOk) ++errors;
      const uint32_t free = s.buffer_frames - padding;
      uint8_t* data = nullptr;
      if (render->get_buffer(free, &data) != kSOk) {
        ++errors;
        continue;
      }
      auto* samples = reinterpret_cast<int16_t*>(data);
      for (uint32_t f = 0; f < free; ++f, ++phase) {
        const auto v = static_cast<int16_t>(kToneAmplitude * std::sin(kTwoPi * kToneHz * phase / 48000.0));
        samples[2 * f] = v;
        samples[2 * f + 1] = v;
      }
      if (render->release_buffer(free, 0) != kSOk) ++errors;
    }
  });
  // Listen until a run of packets carries the tone at its level (its RMS is amplitude / sqrt 2).
  int loud = 0;
  const auto deadline = Clock::now() + kCallbackLimit;
  while (loud < 10 && Clock::now() < deadline) {
    if (platform::wait_one(*heard.event, kEventWaitMs) != platform::kWaitObject0) continue;
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    while (capture->get_buffer(&data, &frames, &flags) == kSOk) {
      const auto* p = reinterpret_cast<const int16_t*>(data);
      const double level = rms(std::vector<int16_t>(p, p + 2 * frames), 0);
      if (std::fabs(level - kToneAmplitude / std::sqrt(2.0)) < kToneAmplitude * 0.05) ++loud;
      capture->release_buffer(frames);
    }
  }
  stop = true;
  renderer.join();
  EXPECT_GE(loud, 10);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(periods.load(), 10);
  EXPECT_EQ(s.client->stop(), kSOk);
  EXPECT_EQ(s.client->stop(), kSFalse);
}

TEST_F(Streams, ResampledRenderStreamFreesWholePeriods) {
  // A 44.1 kHz sink whose stored device format is 48 kHz: the server converts, and asks for
  // amounts that are not whole 10 ms periods of the stream. A renderer that fills every free
  // frame, as the engine's clients do, must still find whole periods free, or the gaps it fills
  // with silence chop the sound.
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  start(setup);
  // Someone listening on the sink's monitor keeps the idle sink from moving to the stream's rate.
  ASSERT_NE(daemon_->add_monitor_source("spk", "spk_heard"), testing_support::kNoModule);
  Started listener = start_stream("spk_heard");
  ASSERT_EQ(listener.format.samples_per_sec, 44100u);
  const WaveFormat at48k = make_extensible(48000, 2, 16, kSpeakerFrontLeft | kSpeakerFrontRight, kSubtypePcm);
  ASSERT_EQ(write_endpoint_values(DataFlow::Render, "spk", {{kPkeyAudioEngineDeviceFormat, record_of(at48k)}}), 0);
  Started s = start_stream("spk");
  ASSERT_EQ(s.format.samples_per_sec, 48000u);
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(s.client->get_render_client(&render), kSOk);
  constexpr uint32_t kPeriod = 480;
  std::vector<uint32_t> frees;
  const auto deadline = Clock::now() + kCallbackLimit;
  while (frees.size() < 60 && Clock::now() < deadline) {
    if (platform::wait_one(*s.event, kEventWaitMs) != platform::kWaitObject0) continue;
    uint32_t padding = 0;
    ASSERT_EQ(s.client->get_current_padding(&padding), kSOk);
    const uint32_t free = s.buffer_frames - padding;
    frees.push_back(free);
    if (free == 0) continue;
    uint8_t* data = nullptr;
    ASSERT_EQ(render->get_buffer(free, &data), kSOk);
    std::memset(data, 0x11, static_cast<size_t>(free) * s.format.block_align);
    ASSERT_EQ(render->release_buffer(free, 0), kSOk);
  }
  ASSERT_GE(frees.size(), 60u);
  for (uint32_t f : frees) EXPECT_EQ(f % kPeriod, 0u) << ::testing::PrintToString(frees);
  EXPECT_EQ(s.client->stop(), kSOk);
}

TEST_F(Streams, RenderBufferRules) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  start(setup);
  std::shared_ptr<AudioClient> c = client("spk");
  ASSERT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, mix("spk")), kSOk);
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(c->get_render_client(&render), kSOk);
  uint8_t* data = nullptr;
  EXPECT_EQ(render->release_buffer(10, 0), kAudclntEOutOfOrder);
  EXPECT_EQ(render->get_buffer(1441, &data), kAudclntEBufferTooLarge);
  ASSERT_EQ(render->get_buffer(1000, &data), kSOk);
  EXPECT_EQ(render->get_buffer(10, &data), kAudclntEOutOfOrder);
  EXPECT_EQ(render->release_buffer(1001, 0), kAudclntEInvalidSize);
  ASSERT_EQ(render->release_buffer(1000, kBufferFlagsSilent), kSOk);
  // Not started: the frames stay queued.
  uint32_t padding = 0;
  ASSERT_EQ(c->get_current_padding(&padding), kSOk);
  EXPECT_EQ(padding, 1000u);
  EXPECT_EQ(render->get_buffer(441, &data), kAudclntEBufferTooLarge);
  ASSERT_EQ(c->reset(), kSOk);
  ASSERT_EQ(c->get_current_padding(&padding), kSOk);
  EXPECT_EQ(padding, 0u);
  ASSERT_EQ(c->start(), kSOk);
  EXPECT_EQ(c->start(), kAudclntENotStopped);
  EXPECT_EQ(c->reset(), kAudclntENotStopped);
}

TEST_F(Streams, SineSourceArrivesInTenMillisecondPackets) {
  PulseSetup setup;
  setup.sines = {{"tone", 48000, 440, 1, ""}};
  start(setup);
  Started s = start_stream("tone");
  ASSERT_EQ(s.format.sub_format, kSubtypeIeeeFloat);
  ASSERT_EQ(s.format.channels, 1);
  std::shared_ptr<CaptureClient> capture;
  ASSERT_EQ(s.client->get_capture_client(&capture), kSOk);
  int packets = 0;
  float peak = 0;
  const auto deadline = Clock::now() + kCallbackLimit;
  while (packets < 20 && Clock::now() < deadline) {
    // An idle null sink may take a moment to come down to the stream's latency.
    if (platform::wait_one(*s.event, kEventWaitMs) != platform::kWaitObject0) continue;
    for (;;) {
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0, next = 0;
      ASSERT_EQ(capture->get_next_packet_size(&next), kSOk);
      const Hresult hr = capture->get_buffer(&data, &frames, &flags);
      if (hr == kAudclntSBufferEmpty) {
        EXPECT_EQ(next, 0u);
        EXPECT_EQ(frames, 0u);
        break;
      }
      ASSERT_EQ(hr, kSOk);
      // The server's thread may deliver the packet between the two calls: a size of 0 then came
      // before it, never after.
      EXPECT_TRUE(next == 480u || next == 0u) << next;
      EXPECT_EQ(frames, 480u);
      const auto* samples = reinterpret_cast<const float*>(data);
      for (uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
      uint8_t* again = nullptr;
      EXPECT_EQ(capture->get_buffer(&again, &frames, &flags), kAudclntEOutOfOrder);
      EXPECT_EQ(capture->release_buffer(479), kAudclntEInvalidSize);
      ASSERT_EQ(capture->release_buffer(480), kSOk);
      ++packets;
    }
  }
  EXPECT_GE(packets, 20);
  EXPECT_GT(peak, 0.05f);
}

TEST_F(Streams, CaptureOverflowDropsTheOldestAndMarksTheGap) {
  PulseSetup setup;
  setup.sources = {{"mic", "Mic", 16000, 1}};
  start(setup);
  Started s = start_stream("mic");
  std::shared_ptr<CaptureClient> capture;
  ASSERT_EQ(s.client->get_capture_client(&capture), kSOk);
  // Let far more than the 30 ms buffer arrive unread.
  const auto deadline = Clock::now() + kCallbackLimit;
  uint32_t padding = 0;
  int signals = 0;
  while (signals < 8 && Clock::now() < deadline) {
    if (platform::wait_one(*s.event, kEventWaitMs) == platform::kWaitObject0) ++signals;
  }
  ASSERT_GE(signals, 8);
  ASSERT_EQ(s.client->get_current_padding(&padding), kSOk);
  EXPECT_LE(padding, s.buffer_frames);
  EXPECT_GT(padding, 0u);
  uint8_t* data = nullptr;
  uint32_t frames = 0, flags = 0;
  platform::inject_fault("capture_get_buffer");
  EXPECT_EQ(capture->get_buffer(&data, &frames, &flags), kEFail);
  ASSERT_EQ(capture->get_buffer(&data, &frames, &flags), kSOk);
  EXPECT_EQ(frames, 160u);
  EXPECT_NE(flags & kBufferFlagsDataDiscontinuity, 0u);
  ASSERT_EQ(capture->release_buffer(frames), kSOk);
}

// The scheduling policy of every thread of this process with the name `name`.
std::vector<int> policies_of_threads_named(const std::string& name) {
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    out.push_back(sched_getscheduler(static_cast<pid_t>(std::atol(task.path().filename().c_str()))));
  }
  return out;
}

// The loop thread carries the frames of every stream to the server and sets the buffer events the
// real-time audio threads wait on; at normal priority a busy machine holds it back, and each
// request in which the server then takes two periods costs the renderer a period of silence.
TEST_F(Streams, TheThreadThatMovesTheFramesRunsInTheRealTimeClass) {
  platform::RealtimeTicket probe;
  const platform::RealtimeResult may = platform::enter_realtime(probe);
  platform::leave_realtime(probe);
  if (may != platform::RealtimeResult::Raised) GTEST_SKIP() << "this process may not enter the real-time class";
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  start(setup);
  // The stream is ready once the loop thread has run its callbacks.
  Started s = start_stream("spk");
  EXPECT_THAT(policies_of_threads_named("audio-server"),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(SCHED_FIFO)));
  EXPECT_EQ(s.client->stop(), kSOk);
}

}  // namespace
}  // namespace audio_test
