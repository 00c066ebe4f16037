// The engine the layer presents, measured on a private sound server: a renderer that takes one
// 10 ms period per buffer event and fills the rest of the free frames with silence (as the
// shared-mode clients of this program do) plays a counting ramp into a null sink, and a capturer
// that reads one packet per event records the sink's monitor. Whatever amounts the server moves at
// once (larger buffers make the server move larger amounts, as a sound server with a long period
// does), the ramp must come back whole: after the first fill no frame lost, none inserted, and
// about 100 events per second of audio on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/core_audio.h"
#include "platform/os/realtime.h"
#include "tests/unit/audio/audio_stream_fixture.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;

constexpr int64_t kHnsPerMs = kHundredNsPerMs;
constexpr int kPeriodMs = 10;
constexpr int kAudioSeconds = 4;
constexpr int kPeriodsPerSecond = 1000 / kPeriodMs;
// Ramp values run 1..kRampModulus: silence (0) is never a ramp value.
constexpr uint32_t kRampModulus = 30000;
// Events per second of audio may stray this far from 100 (start and end of the run included).
constexpr double kCadenceTolerance = 0.05;

int16_t ramp_value(uint64_t n) { return static_cast<int16_t>(n % kRampModulus + 1); }

struct PacingCase {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  int buffer_ms;
};

// Channel 0 of what the capturer read, and what both sides counted.
struct PacingRun {
  std::vector<int16_t> heard;
  int render_events = 0;
  int render_events_for_ramp = 0;      // the events until the last period of the ramp was written
  int render_whole_period_events = 0;  // events that found exactly one period free
  int render_short_events = 0;         // events that found less than a period free
  uint64_t ramp_written = 0;
  int capture_events = 0;
  int capture_empty = 0;
  int capture_discontinuities = 0;
  double seconds = 0;
  int64_t render_latency_hns = 0;
  int64_t capture_latency_hns = 0;
  std::vector<Clock::time_point> render_times, capture_times;
};

// Events per second over the last `window` before `end`: the steady cadence, after the server's
// own start (an idle null sink takes a moment to come down to the streams' latency).
double events_per_second(const std::vector<Clock::time_point>& times, Clock::time_point end,
                         std::chrono::milliseconds window) {
  const auto from = end - window;
  const auto n = std::count_if(times.begin(), times.end(), [&](auto t) { return t > from && t <= end; });
  return static_cast<double>(n) / std::chrono::duration<double>(window).count();
}

// What the capturer heard of the ramp. The capture may begin inside the first fill (one period of
// ramp, silence behind it); from there on every value must follow its predecessor.
struct RampCheck {
  int16_t first_value = 0;
  uint64_t start_gap = 0;  // the silence behind the first period (the first fill, the server's start)
  uint64_t ramp_samples = 0;
  uint64_t inserted = 0;  // silent samples inside the ramp after the first period
  uint64_t lost = 0;      // ramp values skipped
  uint64_t longest_gap = 0;
};

RampCheck check_ramp(const std::vector<int16_t>& heard, uint32_t period) {
  RampCheck c;
  int16_t prev = 0;
  uint64_t gap = 0;
  for (int16_t v : heard) {
    if (v == 0) {
      if (prev != 0) ++gap;
      continue;
    }
    if (prev == 0) c.first_value = v;
    if (gap != 0 && c.start_gap == 0 && c.inserted == 0 && static_cast<uint32_t>(prev) <= period) {
      c.start_gap = gap;
    } else {
      c.inserted += gap;
      c.longest_gap = std::max(c.longest_gap, gap);
    }
    gap = 0;
    if (prev != 0) {
      const uint32_t expected = static_cast<uint32_t>(prev) % kRampModulus + 1;
      c.lost += (static_cast<uint32_t>(v) + kRampModulus - expected) % kRampModulus;
    }
    prev = v;
    ++c.ramp_samples;
  }
  return c;
}

class EnginePacing : public Streams, public ::testing::WithParamInterface<PacingCase> {
 protected:
  Started start_with(const std::string& id, int buffer_ms) {
    Started s;
    s.client = client(id);
    s.format = mix(id);
    EXPECT_EQ(s.client->initialize(ShareMode::Shared, kFlags, buffer_ms * kHnsPerMs, 0, s.format), kSOk);
    s.event = platform::create_event(platform::ResetMode::Auto, false);
    EXPECT_EQ(s.client->set_event_handle(s.event), kSOk);
    EXPECT_EQ(s.client->get_buffer_size(&s.buffer_frames), kSOk);
    return s;
  }
};

TEST_P(EnginePacing, RampComesBackWholeAtOnePeriodPerEvent) {
  const PacingCase& pc = GetParam();
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", pc.rate, pc.channels}};
  start(setup);
  ASSERT_NE(daemon_->add_monitor_source("spk", "spk_heard"), testing_support::kNoModule);
  Started spk = start_with("spk", pc.buffer_ms);
  Started heard = start_with("spk_heard", pc.buffer_ms);
  ASSERT_EQ(spk.format.bits_per_sample, 16);
  ASSERT_EQ(heard.format, spk.format);
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(spk.client->get_render_client(&render), kSOk);
  std::shared_ptr<CaptureClient> capture;
  ASSERT_EQ(heard.client->get_capture_client(&capture), kSOk);
  const uint32_t period = pc.rate / kPeriodsPerSecond;
  const uint16_t ch = pc.channels;
  const uint64_t ramp_total = static_cast<uint64_t>(kAudioSeconds) * kPeriodsPerSecond * period;

  PacingRun run;
  std::atomic<bool> stop{false};
  std::atomic<bool> realtime{true};
  std::atomic<bool> all_written{false};
  std::mutex heard_lock;  // guards run.heard while both threads run
  ASSERT_EQ(heard.client->start(), kSOk);
  const auto began = Clock::now();
  ASSERT_EQ(spk.client->start(), kSOk);

  std::thread renderer([&] {
    platform::RealtimeTicket ticket;
    if (platform::enter_realtime(ticket) != platform::RealtimeResult::Raised) realtime = false;
    while (!stop) {
      if (platform::wait_one(*spk.event, kEventWaitMs) != platform::kWaitObject0) continue;
      ++run.render_events;
      run.render_times.push_back(Clock::now());
      uint32_t padding = 0;
      ASSERT_EQ(spk.client->get_current_padding(&padding), kSOk);
      const uint32_t free = spk.buffer_frames - padding;
      if (free < period) {
        ++run.render_short_events;
        continue;
      }
      if (free == period) ++run.render_whole_period_events;
      uint8_t* data = nullptr;
      ASSERT_EQ(render->get_buffer(free, &data), kSOk);
      auto* samples = reinterpret_cast<int16_t*>(data);
      std::memset(data, 0, static_cast<size_t>(free) * ch * sizeof(int16_t));
      // One period of ramp (silence once the ramp is all written), silence behind it.
      for (uint32_t f = 0; f < period && run.ramp_written < ramp_total; ++f, ++run.ramp_written) {
        for (uint16_t c = 0; c < ch; ++c) samples[f * ch + c] = ramp_value(run.ramp_written);
      }
      ASSERT_EQ(render->release_buffer(free, 0), kSOk);
      if (run.ramp_written == ramp_total && !all_written) {
        run.render_events_for_ramp = run.render_events;
        all_written = true;
      }
    }
    platform::leave_realtime(ticket);
  });
  std::thread capturer([&] {
    platform::RealtimeTicket ticket;
    if (platform::enter_realtime(ticket) != platform::RealtimeResult::Raised) realtime = false;
    while (!stop) {
      if (platform::wait_one(*heard.event, kEventWaitMs) != platform::kWaitObject0) continue;
      ++run.capture_events;
      run.capture_times.push_back(Clock::now());
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      const Hresult hr = capture->get_buffer(&data, &frames, &flags);
      if (hr == kAudclntSBufferEmpty) {
        ++run.capture_empty;
        continue;
      }
      ASSERT_EQ(hr, kSOk);
      if ((flags & kBufferFlagsDataDiscontinuity) != 0) ++run.capture_discontinuities;
      const auto* p = reinterpret_cast<const int16_t*>(data);
      {
        std::lock_guard<std::mutex> g(heard_lock);
        for (uint32_t f = 0; f < frames; ++f) run.heard.push_back(p[f * ch]);
      }
      ASSERT_EQ(capture->release_buffer(frames), kSOk);
    }
    platform::leave_realtime(ticket);
  });
  // Until the ramp's last value is heard (bounded generously for a loaded machine).
  const int16_t last = ramp_value(ramp_total - 1);
  const auto deadline = Clock::now() + kCallbackLimit + std::chrono::seconds(kAudioSeconds);
  bool done = false;
  size_t looked = 0;
  while (!done && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
    std::lock_guard<std::mutex> g(heard_lock);
    for (; looked < run.heard.size() && !done; ++looked) done = all_written && run.heard[looked] == last;
  }
  const auto done_at = Clock::now();
  // What the engine keeps at the server, as the server granted it by now.
  ASSERT_EQ(spk.client->get_stream_latency(&run.render_latency_hns), kSOk);
  ASSERT_EQ(heard.client->get_stream_latency(&run.capture_latency_hns), kSOk);
  run.seconds = std::chrono::duration<double>(done_at - began).count();
  stop = true;
  renderer.join();
  capturer.join();
  ASSERT_TRUE(done) << "ramp written " << run.ramp_written << " of " << ramp_total << ", heard " << run.heard.size();

  const RampCheck c = check_ramp(run.heard, period);
  constexpr auto kCadenceWindow = std::chrono::seconds(2);
  const double render_rate = events_per_second(run.render_times, done_at, kCadenceWindow);
  const double capture_rate = events_per_second(run.capture_times, done_at, kCadenceWindow);
  const double audio_seconds = static_cast<double>(ramp_total) / pc.rate;
  std::printf(
      "[pacing] %s: buffer %d ms, engine latency render %.1f ms capture %.1f ms; %.2f s wall for %.2f s of "
      "audio; render events %d (steady %.1f/s, %d with one period free, %d short), capture events %d "
      "(steady %.1f/s, %d empty, %d discontinuities); heard from ramp value %d, start gap %llu, ramp samples "
      "%llu, inserted %llu, lost %llu, longest gap %llu; real-time %s\n",
      pc.name, pc.buffer_ms, run.render_latency_hns / 1e4, run.capture_latency_hns / 1e4, run.seconds, audio_seconds,
      run.render_events, render_rate, run.render_whole_period_events, run.render_short_events, run.capture_events,
      capture_rate, run.capture_empty, run.capture_discontinuities, c.first_value,
      static_cast<unsigned long long>(c.start_gap), static_cast<unsigned long long>(c.ramp_samples),
      static_cast<unsigned long long>(c.inserted), static_cast<unsigned long long>(c.lost),
      static_cast<unsigned long long>(c.longest_gap), realtime ? "yes" : "no");
  // Heard from within the first buffer's worth on (the monitor of a null sink that has just
  // started may begin a little late); every later value arrives once, in order, with no silence
  // between.
  EXPECT_GE(c.first_value, 1);
  EXPECT_LE(static_cast<uint32_t>(c.first_value), spk.buffer_frames + 1);
  const uint64_t bound = realtime ? 0 : ramp_total / 1000;  // 0.1 % where the threads may be late
  EXPECT_LE(c.inserted, bound);
  EXPECT_LE(c.lost, bound);
  EXPECT_EQ(run.capture_discontinuities, 0);
  // One event per period: as many events as periods of audio went through, each freeing one
  // period, about 100 a second of the server's own clock.
  EXPECT_NEAR(static_cast<double>(run.render_events_for_ramp) / (audio_seconds * kPeriodsPerSecond), 1.0,
              kCadenceTolerance);
  EXPECT_GE(run.render_whole_period_events, run.render_events * 9 / 10);
  EXPECT_NEAR(render_rate, kPeriodsPerSecond, kPeriodsPerSecond * kCadenceTolerance);
  EXPECT_NEAR(capture_rate, kPeriodsPerSecond, kPeriodsPerSecond * kCadenceTolerance);
  EXPECT_EQ(run.capture_empty, 0);
  EXPECT_EQ(spk.client->stop(), kSOk);
  EXPECT_EQ(heard.client->stop(), kSOk);
}

// Buffers of 30 ms (the program's), and longer ones that make the server move 50 and 90 ms at once.
INSTANTIATE_TEST_SUITE_P(Servers, EnginePacing,
                         ::testing::Values(PacingCase{"stereo48k_30ms", 48000, 2, 30},
                                           PacingCase{"mono16k_30ms", 16000, 1, 30},
                                           PacingCase{"stereo48k_60ms", 48000, 2, 60},
                                           PacingCase{"stereo48k_100ms", 48000, 2, 100},
                                           PacingCase{"mono16k_100ms", 16000, 1, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace audio_test
