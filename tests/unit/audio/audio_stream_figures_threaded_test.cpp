// The record a stream leaves when it closes (ZELTO_AUDIO_TRACE), on a private sound server: what
// the benchmarks read as the buffer event's cadence must match what a client of the stream saw.
// A client waits for a number of events, feeding or draining the stream as the program's threads
// do; the record must name the stream, count at least the events the client woke for and no more
// than one per period of its running time, and give a running time inside the client's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include "platform/audio/core_audio.h"
#include "platform/os/realtime.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/audio/audio_stream_fixture.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;

constexpr const char* kTraceVariable = "ZELTO_AUDIO_TRACE";
// How long the closing record may take to appear once the stream is let go (a loaded machine).
constexpr std::chrono::milliseconds kRecordLimit{5000};
constexpr int kEventsToWait = 50;
constexpr int kPeriodsPerSecond = 100;
constexpr double kUsecPerSecond = 1e6;
// A tick may come a little early (ticks keep 90 % of a period apart) and the first ones of a
// stream come together while the server's buffer fills.
constexpr double kEventsPerPeriodAtMost = 1.15;
constexpr uint64_t kStartEvents = 4;
// A null sink that has just started may pause for more than a second before it takes audio.
constexpr platform::Dword kNextEventLimitMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kCallbackLimit).count();

struct FiguresCase {
  const char* name;
  DataFlow flow;
  const char* endpoint;
};

// A whole-number member of the record's one JSON line.
std::optional<uint64_t> member(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\":([0-9]+)"))) return std::nullopt;
  return std::stoull(m[1]);
}

// What the program's render threads do at an event: the free part of the buffer filled (with
// silence here) and released.
void fill_free_frames(const Started& s, RenderClient& render) {
  uint32_t padding = 0;
  ASSERT_EQ(s.client->get_current_padding(&padding), kSOk);
  const uint32_t free = s.buffer_frames - padding;
  if (free == 0) return;
  uint8_t* data = nullptr;
  ASSERT_EQ(render.get_buffer(free, &data), kSOk);
  std::memset(data, 0, static_cast<size_t>(free) * s.format.block_align);
  ASSERT_EQ(render.release_buffer(free, 0), kSOk);
}

class StreamFigures : public Streams, public ::testing::WithParamInterface<FiguresCase> {
 protected:
  void SetUp() override { setenv(kTraceVariable, trace_.c_str(), 1); }
  void TearDown() override { unsetenv(kTraceVariable); }
  testing_support::TempDir dir_;
  std::string trace_ = dir_ / "audio.trace";
};

TEST_P(StreamFigures, RecordCountsTheEventsOfItsRunningTime) {
  const FiguresCase& fc = GetParam();
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  setup.sines = {{"mic", 48000, 440, 1, "Microphone"}};
  start(setup);
  int woken = 0;
  const auto before_start = Clock::now();
  std::chrono::steady_clock::time_point after_start, before_stop;
  {
    Started s = start_stream(fc.endpoint);
    after_start = Clock::now();
    std::shared_ptr<RenderClient> render;
    std::shared_ptr<CaptureClient> capture;
    if (fc.flow == DataFlow::Render) {
      ASSERT_EQ(s.client->get_render_client(&render), kSOk);
    } else {
      ASSERT_EQ(s.client->get_capture_client(&capture), kSOk);
    }
    while (woken < kEventsToWait) {
      ASSERT_EQ(platform::wait_one(*s.event, kNextEventLimitMs), platform::kWaitObject0)
          << "after " << woken << " events";
      ++woken;
      if (render) {
        ASSERT_NO_FATAL_FAILURE(fill_free_frames(s, *render));
      } else {
        uint8_t* data = nullptr;
        uint32_t frames = 0, flags = 0;
        if (capture->get_buffer(&data, &frames, &flags) == kSOk) {
          ASSERT_EQ(capture->release_buffer(frames), kSOk);
        }
      }
    }
    before_stop = Clock::now();
    ASSERT_EQ(s.client->stop(), kSOk);
  }  // the stream closes with its last holder
  const double outer_usec = std::chrono::duration<double, std::micro>(Clock::now() - before_start).count();
  const double inner_usec = std::chrono::duration<double, std::micro>(before_stop - after_start).count();

  // The record is written where the layer lets the stream go, which may come a moment after the
  // client's last reference went.
  EXPECT_TRUE(testing_support::wait_for_text(trace_, "\n", kRecordLimit));
  const std::string text = testing_support::read_file(trace_);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(std::string("\"flow\":\"") + (fc.flow == DataFlow::Render ? "render" : "capture") + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("\"endpoint\":\"") + fc.endpoint + "\""), std::string::npos) << text;
  const auto rate = member(text, "rate");
  const auto period = member(text, "period_frames");
  const auto running = member(text, "running_usec");
  const auto events = member(text, "events");
  const auto moved = member(text, "periods_moved");
  ASSERT_TRUE(rate && period && running && events && moved) << text;
  EXPECT_EQ(*period, *rate / kPeriodsPerSecond) << text;
  EXPECT_GE(static_cast<double>(*running), inner_usec) << text;
  EXPECT_LE(static_cast<double>(*running), outer_usec) << text;
  // An auto-reset event wakes its waiter once for events set close together: at least as many
  // set as woke the client, and about one per period.
  EXPECT_GE(*events, static_cast<uint64_t>(woken)) << text;
  const double periods = *running / kUsecPerSecond * kPeriodsPerSecond;
  EXPECT_LE(static_cast<double>(*events), periods * kEventsPerPeriodAtMost + kStartEvents) << text;
  // A capture event always hands over a period; a render event may only pass (nothing written).
  if (fc.flow == DataFlow::Capture) {
    EXPECT_EQ(*moved, *events) << text;
  } else {
    EXPECT_LE(*moved, *events) << text;
  }
}

// The server never runs out of a render stream whose client keeps its buffer full, from the first
// fill on: the engine hands the server what it asks for from the client's queued periods, on
// PulseAudio and on PipeWire, whose pulse server asks for about two periods at once when the
// stream starts (an engine that gave it one period per tick let it run dry 5 ms after its start).
struct ServerCase {
  const char* name;
  testing_support::SoundServerKind kind;
  uint32_t quantum;
};

class RenderUnderflows : public Streams, public ::testing::WithParamInterface<ServerCase> {
 protected:
  void SetUp() override { setenv(kTraceVariable, trace_.c_str(), 1); }
  void TearDown() override { unsetenv(kTraceVariable); }
  testing_support::TempDir dir_;
  std::string trace_ = dir_ / "audio.trace";
};

constexpr int kFullBufferEvents = 150;

TEST_P(RenderUnderflows, AClientThatKeepsItsBufferFullIsNeverRunDry) {
  PulseSetup setup;
  setup.kind = GetParam().kind;
  setup.quantum = GetParam().quantum;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  start(setup);
  // The client runs as the program's render thread does, in the real-time class: a client that a
  // busy machine holds back lets the server run dry by its own doing.
  platform::RealtimeTicket ticket;
  platform::enter_realtime(ticket);
  {
    Started s = start_stream("spk");
    std::shared_ptr<RenderClient> render;
    ASSERT_EQ(s.client->get_render_client(&render), kSOk);
    for (int woken = 0; woken < kFullBufferEvents; ++woken) {
      ASSERT_EQ(platform::wait_one(*s.event, kNextEventLimitMs), platform::kWaitObject0)
          << "after " << woken << " events";
      ASSERT_NO_FATAL_FAILURE(fill_free_frames(s, *render));
    }
    ASSERT_EQ(s.client->stop(), kSOk);
  }
  platform::leave_realtime(ticket);
  EXPECT_TRUE(testing_support::wait_for_text(trace_, "\n", kRecordLimit));
  const std::string text = testing_support::read_file(trace_);
  const auto underflows = member(text, "underflows");
  ASSERT_TRUE(underflows) << text;
  EXPECT_EQ(*underflows, 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, RenderUnderflows,
                         ::testing::Values(ServerCase{"PulseAudio", testing_support::SoundServerKind::pulseaudio,
                                                      testing_support::kServerQuantum},
                                           ServerCase{"PipeWire", testing_support::SoundServerKind::pipewire,
                                                      testing_support::kServerQuantum},
                                           ServerCase{"PipeWireQuantum1024", testing_support::SoundServerKind::pipewire,
                                                      1024}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Flows, StreamFigures,
                         ::testing::Values(FiguresCase{"render", DataFlow::Render, "spk"},
                                           FiguresCase{"capture", DataFlow::Capture, "mic"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace audio_test
