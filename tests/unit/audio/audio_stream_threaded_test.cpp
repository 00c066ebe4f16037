// Streams, endpoint notifications and session events against a private sound server: audio
// rendered to a null sink is heard on its monitor, a sine source is captured in 10 ms packets,
// and the server's changes reach the registered callbacks on the layer's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/core_audio.h"
#include "platform/audio/endpoint_store.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "tests/unit/audio/audio_test_support.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;
using Clock = std::chrono::steady_clock;

constexpr int64_t kThirtyMs = 300000;
constexpr uint32_t kFlags = kStreamFlagsEventCallback | kStreamFlagsNoPersist;
// Waits for the server's own doing (events, callbacks); generous so a loaded machine passes.
constexpr platform::Dword kEventWaitMs = 1000;
constexpr auto kCallbackLimit = std::chrono::seconds(15);
constexpr double kTwoPi = 6.283185307179586;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 8000.0;

struct Started {
  std::shared_ptr<AudioClient> client;
  platform::Event event;
  uint32_t buffer_frames = 0;
  WaveFormat format;
};

class Streams : public ServerTest {
 protected:
  Started start_stream(const std::string& id) {
    Started s;
    s.client = client(id);
    s.format = mix(id);
    EXPECT_EQ(s.client->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, s.format), kSOk);
    s.event = platform::create_event("", platform::ResetMode::Auto, false);
    EXPECT_EQ(s.client->set_event_handle(s.event), kSOk);
    EXPECT_EQ(s.client->get_buffer_size(&s.buffer_frames), kSOk);
    EXPECT_EQ(s.client->start(), kSOk);
    return s;
  }
};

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
  setup.sines = {{"tone", 48000, 440}};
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
      EXPECT_EQ(next, 480u);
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

// ---- notifications and session events ------------------------------------------------------

struct Recorder {
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool foreign_thread = true;
  std::thread::id test_thread = std::this_thread::get_id();

  void add(std::string call) {
    std::lock_guard<std::mutex> g(lock);
    if (std::this_thread::get_id() == test_thread) foreign_thread = false;
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Waits until `call` has been recorded; returns the calls up to it.
  bool wait_for(const std::string& call) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, kCallbackLimit, [&] {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

const char* flow_name(DataFlow f) { return f == DataFlow::Render ? "render" : "capture"; }

class RecordingClient final : public NotificationClient {
 public:
  RecordingClient(Recorder& r, std::shared_ptr<DeviceEnumerator> e) : r_(r), enumerator_(std::move(e)) {}
  // A callback may use the enumerator, as the endpoint watcher does to read the name, also of an
  // endpoint that has just gone.
  std::string name_of(std::string_view id) {
    std::shared_ptr<Device> d;
    std::shared_ptr<PropertyStore> store;
    PropVariant v;
    if (enumerator_->get_device(id, &d) == kSOk && d->open_property_store(StoreAccess::Read, &store) == kSOk &&
        store->get_value(kPkeyDeviceFriendlyName, &v) == kSOk) {
      return v.text;
    }
    return "?";
  }
  Hresult OnDeviceStateChanged(std::string_view id, uint32_t state) override {
    r_.add("state " + std::string(id) + " " + std::to_string(state) + " " + name_of(id));
    return kSOk;
  }
  Hresult OnDeviceAdded(std::string_view id) override {
    r_.add("added " + std::string(id) + " " + name_of(id));
    return kSOk;
  }
  Hresult OnDeviceRemoved(std::string_view id) override {
    r_.add("removed " + std::string(id));
    return kSOk;
  }
  Hresult OnDefaultDeviceChanged(DataFlow flow, Role role, std::string_view id) override {
    r_.add("default " + std::string(flow_name(flow)) + " " + std::to_string(static_cast<int>(role)) + " " +
           std::string(id));
    return kSOk;
  }
  Hresult OnPropertyValueChanged(std::string_view, const PropertyKey&) override { return kSOk; }

 private:
  Recorder& r_;
  std::shared_ptr<DeviceEnumerator> enumerator_;
};

TEST_F(Streams, ServerChangesReachNotificationClientsInOrder) {
  PulseSetup setup;
  setup.sinks = {{"first", "First"}};
  setup.sources = {{"first_mic", "First Mic"}};
  setup.default_sink = "first";
  setup.default_source = "first_mic";
  start(setup);
  Recorder r;
  RecordingClient client(r, enumerator_);
  ASSERT_EQ(enumerator_->register_endpoint_notification_callback(&client), kSOk);

  const uint32_t sink = daemon_->add_sink({"usb_speaker", "USB Speaker", 48000, 2});
  ASSERT_NE(sink, testing_support::kNoModule);
  ASSERT_TRUE(r.wait_for("state usb_speaker 1 USB Speaker"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"added usb_speaker USB Speaker", "state usb_speaker 1 USB Speaker"}));

  const uint32_t source = daemon_->add_source({"usb_mic", "USB Mic", 16000, 1});
  ASSERT_TRUE(r.wait_for("state usb_mic 1 USB Mic"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"added usb_mic USB Mic", "state usb_mic 1 USB Mic"}));

  ASSERT_TRUE(daemon_->set_default_sink("usb_speaker"));
  ASSERT_TRUE(r.wait_for("default render 2 usb_speaker"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"default render 0 usb_speaker", "default render 1 usb_speaker",
                                                "default render 2 usb_speaker"}));

  ASSERT_TRUE(daemon_->unload(source));
  ASSERT_TRUE(r.wait_for("removed usb_mic"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"state usb_mic 4 USB Mic", "removed usb_mic"}));
  EXPECT_TRUE(r.foreign_thread);

  // After unregister no call starts: a second client, still registered, sees the next change,
  // and the first saw nothing of it.
  Recorder later;
  RecordingClient witness(later, enumerator_);
  ASSERT_EQ(enumerator_->register_endpoint_notification_callback(&witness), kSOk);
  ASSERT_EQ(enumerator_->unregister_endpoint_notification_callback(&client), kSOk);
  EXPECT_EQ(enumerator_->unregister_endpoint_notification_callback(&client), kENotFound);
  ASSERT_TRUE(daemon_->unload(sink));
  ASSERT_TRUE(later.wait_for("removed usb_speaker"));
  EXPECT_TRUE(r.take().empty());
  ASSERT_EQ(enumerator_->unregister_endpoint_notification_callback(&witness), kSOk);
}

class RecordingSession final : public SessionEvents {
 public:
  explicit RecordingSession(Recorder& r) : r_(r) {}
  Hresult OnDisplayNameChanged(std::string_view) override { return kSOk; }
  Hresult OnIconPathChanged(std::string_view) override { return kSOk; }
  Hresult OnSimpleVolumeChanged(float, bool) override { return kSOk; }
  Hresult OnChannelVolumeChanged(uint32_t, const float*, uint32_t) override { return kSOk; }
  Hresult OnGroupingParamChanged() override { return kSOk; }
  Hresult OnStateChanged(SessionState state) override {
    r_.add("state " + std::to_string(static_cast<int>(state)));
    if (block_ms > 0) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(block_ms));
      left = true;
    }
    return kSOk;
  }
  Hresult OnSessionDisconnected(DisconnectReason reason) override {
    r_.add("disconnected " + std::to_string(static_cast<int>(reason)));
    return kSOk;
  }
  int block_ms = 0;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};

 private:
  Recorder& r_;
};

TEST_F(Streams, SessionOfAStreamWhoseSinkGoesAwayIsDisconnected) {
  start(PulseSetup{});
  const uint32_t module = daemon_->add_sink({"headset", "Headset", 48000, 2});
  ASSERT_NE(module, testing_support::kNoModule);
  Started s = start_stream("headset");
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(s.client->get_session_control(&session), kSOk);
  Recorder r;
  RecordingSession events(r);
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);
  ASSERT_EQ(s.client->stop(), kSOk);
  ASSERT_TRUE(r.wait_for("state 0"));
  ASSERT_EQ(s.client->start(), kSOk);
  ASSERT_TRUE(r.wait_for("state 1"));
  SessionState state;
  ASSERT_EQ(session->get_state(&state), kSOk);
  EXPECT_EQ(state, SessionState::Active);

  ASSERT_TRUE(daemon_->unload(module));
  ASSERT_TRUE(r.wait_for("disconnected 0"));
  EXPECT_TRUE(r.foreign_thread);
  uint32_t padding = 0;
  EXPECT_EQ(s.client->get_current_padding(&padding), kAudclntEDeviceInvalidated);
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(s.client->get_render_client(&render), kSOk);
  uint8_t* data = nullptr;
  EXPECT_EQ(render->get_buffer(10, &data), kAudclntEDeviceInvalidated);
  EXPECT_EQ(session->unregister_audio_session_notification(&events), kSOk);
}

TEST_F(Streams, SessionOfAStreamWhoseServerEndsIsDisconnected) {
  PulseSetup setup;
  setup.sources = {{"mic", "Mic", 48000, 1}};
  start(setup);
  Started s = start_stream("mic");
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(s.client->get_session_control(&session), kSOk);
  Recorder r;
  RecordingSession events(r);
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);
  daemon_->stop();
  ASSERT_TRUE(r.wait_for("disconnected 1"));
  uint32_t padding = 0;
  EXPECT_EQ(s.client->get_current_padding(&padding), kAudclntEServiceNotRunning);
  EXPECT_EQ(session->unregister_audio_session_notification(&events), kSOk);
  // The next enumerator finds no server.
  std::shared_ptr<DeviceEnumerator> e;
  EXPECT_EQ(create_device_enumerator(&e), kAudclntEServiceNotRunning);
}

TEST_F(Streams, UnregisterWaitsForTheRunningSessionCall) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  start(setup);
  std::shared_ptr<AudioClient> c = client("spk");
  ASSERT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, mix("spk")), kSOk);
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(c->get_session_control(&session), kSOk);
  Recorder r;
  RecordingSession events(r);
  events.block_ms = 200;
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);
  ASSERT_EQ(c->start(), kSOk);
  const auto deadline = Clock::now() + kCallbackLimit;
  while (!events.entered && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(events.entered);
  ASSERT_EQ(session->unregister_audio_session_notification(&events), kSOk);
  EXPECT_TRUE(events.left);
  // Nothing more reaches it.
  ASSERT_EQ(c->stop(), kSOk);
  Recorder later;
  RecordingSession witness(later);
  ASSERT_EQ(session->register_audio_session_notification(&witness), kSOk);
  ASSERT_EQ(c->start(), kSOk);
  ASSERT_TRUE(later.wait_for("state 1"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"state 1"}));
  EXPECT_EQ(session->unregister_audio_session_notification(&witness), kSOk);
}

}  // namespace
}  // namespace audio_test
