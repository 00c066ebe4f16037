// The re-route render and capture threads run for real against a private sound server, with the
// test playing the link thread: it fills the playback ring and acknowledges consumed slots, queues
// isochronous IN requests and takes the stored capture blocks. The warnings the threads post are
// read from the main window's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/reroute_threads.h"
#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/ui/message_queue.h"
#include "platform/os/thread.h"
#include "shell/menu_ids.h"
#include "shell/window.h"
#include "softdev/audio/audio_control_state.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/usbip/link_events.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace {

namespace audio = platform::audio;
using platform::Event;
using platform::ResetMode;
using testing_support::NullEndpoint;
using testing_support::PulseSetup;
using Clock = std::chrono::steady_clock;

// The supervisor's own bound for a thread's set-up.
constexpr platform::Dword kReadyBoundMs = 15000;
constexpr platform::Dword kBoundMs = 5000;
constexpr platform::Dword kQuietMs = 100;  // how long "nothing happens" is watched
constexpr double kTwoPi = 6.283185307179586;
constexpr double kToneAmplitude = 8000.0;
constexpr uint32_t kSpeakerToneHz = 440;
constexpr uint32_t kMicToneHz = 1000;
constexpr int kBlocksPerSecond = 100;

// Zero crossings per second of a tone are twice its frequency.
double tone_frequency(const std::vector<int16_t>& s, uint32_t rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return s.empty() ? 0 : crossings * static_cast<double>(rate) / (2.0 * static_cast<double>(s.size()));
}
double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The link thread's side of the speaker stream: keeps the playback ring filled with a tone in
// mono blocks and acknowledges every consumed slot.
class SpeakerHost {
 public:
  explicit SpeakerHost(uint32_t rate) : samples_per_block_(rate / kBlocksPerSecond), rate_(rate) {}
  void fill() {
    std::lock_guard<std::mutex> guard(pb_ring_lock);
    while (!isoch_out_done_head.empty()) {
      pb_ring[isoch_out_done_head.front().slot].in_use = 0;
      isoch_out_done_head.pop_front();
      ++acknowledged_;
    }
    for (;;) {
      PlaybackSlot& s = pb_ring[static_cast<std::size_t>(pb_write_index) % kRingSlots];
      if (s.in_use != 0) break;
      auto* pcm = reinterpret_cast<int16_t*>(s.data);
      for (uint32_t i = 0; i < samples_per_block_; ++i, ++phase_) {
        pcm[i] = static_cast<int16_t>(kToneAmplitude * std::sin(kTwoPi * kSpeakerToneHz * phase_ / rate_));
      }
      s.length = static_cast<int16_t>(samples_per_block_ * sizeof(int16_t));
      s.in_use = 1;
      pb_write_index = static_cast<int16_t>((pb_write_index + 1) % kRingSlots);
    }
  }
  uint64_t acknowledged() const { return acknowledged_; }

 private:
  uint32_t samples_per_block_;
  double rate_;
  uint64_t phase_ = 0;
  uint64_t acknowledged_ = 0;
};

// Records the first channel of a capture endpoint (a sink's monitor) through the audio layer.
class Recorder {
 public:
  explicit Recorder(const std::string& id) {
    EXPECT_EQ(audio::create_device_enumerator(&enumerator_), audio::kSOk);
    std::shared_ptr<audio::Device> d;
    EXPECT_EQ(enumerator_->get_device(id, &d), audio::kSOk) << id;
    if (!d) return;
    EXPECT_EQ(d->activate_audio_client(&client_), audio::kSOk);
    EXPECT_EQ(client_->get_mix_format(&format_), audio::kSOk);
    EXPECT_EQ(format_.bits_per_sample, 16);
    EXPECT_EQ(client_->initialize(audio::ShareMode::Shared, audio::kStreamFlagsEventCallback, 300000, 0, format_),
              audio::kSOk);
    event_ = platform::create_event("", ResetMode::Auto, false);
    EXPECT_EQ(client_->set_event_handle(event_), audio::kSOk);
    EXPECT_EQ(client_->get_capture_client(&capture_), audio::kSOk);
    EXPECT_EQ(client_->start(), audio::kSOk);
  }
  ~Recorder() {
    if (client_) client_->stop();
  }
  // Reads for `ms` of audio (bounded by wall time); the first channel's samples.
  std::vector<int16_t> record(uint32_t ms) {
    std::vector<int16_t> out;
    if (!capture_) return out;
    const std::size_t want = static_cast<std::size_t>(format_.samples_per_sec) * ms / 1000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms + kBoundMs);
    while (out.size() < want && Clock::now() < deadline) {
      if (platform::wait_one(*event_, kBoundMs) != platform::kWaitObject0) continue;
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      while (capture_->get_buffer(&data, &frames, &flags) == audio::kSOk) {
        const auto* p = reinterpret_cast<const int16_t*>(data);
        for (uint32_t f = 0; f < frames; ++f) out.push_back(p[f * format_.channels]);
        capture_->release_buffer(frames);
      }
    }
    return out;
  }
  uint32_t rate() const { return format_.samples_per_sec; }

 private:
  std::shared_ptr<audio::DeviceEnumerator> enumerator_;
  std::shared_ptr<audio::AudioClient> client_;
  std::shared_ptr<audio::CaptureClient> capture_;
  audio::WaveFormat format_;
  Event event_;
};

// A stored capture block as the link thread finds it.
struct Block {
  std::size_t length = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;
};

// What differs between the two threads.
struct Flow {
  const char* name;
  void (*routine)();
  const char* ready;
  const char* gate;
  const char* shutdown;
  const char* complete;
  uint32_t unavailable;
};
const Flow kRender{"render", audio_render_shared_mode_thread, kAudRenderDoneEventName, kPbStartStopEventName,
                   kPbShutdownEventName, kPbCompleteEventName, IDM_SPEAKER_UNAVAILABLE};
const Flow kCapture{"capture", audio_capture_shared_mode_thread, kAudCaptureDoneEventName, kCpStartStopEventName,
                    kCpShutdownEventName, kCpCompleteEventName, IDM_MIC_UNAVAILABLE};

class RerouteThreads : public ::testing::Test {
 protected:
  DesktopEventsScope desktop_events_;

  void SetUp() override {
    reset_audio_rings();
    pb_rb_empty_log_count.store(0);
    window_ = platform::create_window("reroute-test", "main",
                                      [](platform::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    ASSERT_NE(window_, 0u);
    hMainWnd.store(window_);
  }
  void TearDown() override {
    if (worker_) stop_thread();
    platform::clear_faults();
    audio::set_initialize_fault_result(audio::kAudclntEUnsupportedFormat);
    posted();  // nothing left for the next test
    hMainWnd.store(0);
    platform::destroy_window(window_);
    reset_audio_rings();
    pb_rb_empty_log_count.store(0);
  }

  // The sound server; a tone source is a 16-bit null sink fed by a sine and heard through a
  // source of its own, so that its mix format is the one the threads open.
  void start_server(const PulseSetup& setup) {
    daemon_ = std::make_unique<testing_support::PulseDaemon>(setup);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    server_ = std::make_unique<testing_support::ScopedPulseServer>(daemon_->server());
  }
  uint32_t add_tone_source(const std::string& name, uint32_t rate, uint32_t channels, uint32_t hz) {
    const std::string feed = name + "_feed";
    EXPECT_NE(daemon_->add_sink({feed, "Tone feed", rate, channels}), testing_support::kNoModule);
    EXPECT_EQ(daemon_->pactl({"load-module", "module-sine", "sink=" + feed, "frequency=" + std::to_string(hz)}), 0);
    return daemon_->add_monitor_source(feed, name);
  }

  // `fault`: injected once the test's own handles of the thread's events exist.
  void start_thread(const Flow& f, const char* fault = nullptr) {
    flow_ = &f;
    gate_ = platform::create_event(f.gate, ResetMode::Manual, false);
    shutdown_ = platform::create_event(f.shutdown, ResetMode::Manual, false);
    ready_ = platform::create_event(f.ready, ResetMode::Auto, false);
    complete_ = platform::create_event(f.complete, ResetMode::Auto, false);
    if (fault != nullptr) platform::inject_fault(fault);
    worker_ = platform::start_worker(f.name, f.routine);
    ASSERT_NE(worker_, nullptr);
  }
  bool ready() { return platform::wait_one(*ready_, kReadyBoundMs) == platform::kWaitObject0; }
  // As the supervisor stops the thread: the shutdown event, then the gate.
  void stop_thread() {
    shutdown_->set();
    gate_->set();
    EXPECT_TRUE(worker_->wait_done(kBoundMs)) << flow_->name << " did not end";
    EXPECT_TRUE(worker_->close(kBoundMs));
    worker_.reset();
    shutdown_->reset();
    gate_->reset();
    // A completion the ended thread signalled for a block nobody took must not answer the next
    // case's first wait.
    complete_->reset();
  }

  // The messages posted to the main window so far.
  std::vector<uint32_t> posted() {
    constexpr uint32_t kSentinel = platform::kWmApp + 0x100;
    std::vector<uint32_t> out;
    if (!platform::post_message(window_, kSentinel, 0, 0)) return out;
    platform::Msg msg;
    while (platform::get_message(msg) && msg.message != kSentinel) {
      if (msg.hwnd == window_) out.push_back(msg.message);
    }
    return out;
  }

  // The link thread's answer to one completion: the capture block of the oldest request.
  bool take_capture_block(Block* b) {
    if (platform::wait_one(*complete_, kBoundMs) != platform::kWaitObject0) return false;
    return take_stored_block(b);
  }
  // The oldest stored block, and the oldest request with it.
  bool take_stored_block(Block* b) {
    std::lock_guard<std::mutex> guard(cp_ring_lock);
    CaptureSlot& s = cp_ring[static_cast<std::size_t>(cp_read_index) % kRingSlots];
    if (s.full == 0) return false;
    b->length = static_cast<std::size_t>(s.length);
    b->channels = s.channels;
    b->samples.assign(reinterpret_cast<int16_t*>(s.data), reinterpret_cast<int16_t*>(s.data) + s.length / 2);
    uint8_t sink[kCaptureSlotBytes];
    cp_ring_read(sink, sizeof sink);
    if (!isoch_in_req_head.empty()) isoch_in_req_head.pop_front();
    return true;
  }
  static void queue_in_request() {
    std::lock_guard<std::mutex> guard(cp_ring_lock);
    isoch_in_req_head.push_back(PendingIsoInRequest{});
  }

  testing_support::ScopedMachine machine_;
  testing_support::LogCapture log_{ZELTO_DBG_WRN};
  std::unique_ptr<testing_support::PulseDaemon> daemon_;
  std::unique_ptr<testing_support::ScopedPulseServer> server_;
  platform::Hwnd window_ = 0;
  const Flow* flow_ = nullptr;
  platform::WorkerHandle worker_;
  Event gate_, shutdown_, ready_, complete_;
};

// ---- Normal mode ---------------------------------------------------------------------------------

struct EndpointCase {
  uint32_t rate;
  uint32_t channels;
};
const EndpointCase kEndpointCases[] = {{48000, 2}, {16000, 1}};

TEST_F(RerouteThreads, RenderPlaysTheRingsToneOnTheDefaultSpeaker) {
  for (const EndpointCase& c : kEndpointCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    PulseSetup setup;
    setup.sinks = {{"spk", "Speakers", c.rate, c.channels}};
    setup.default_sink = "spk";
    start_server(setup);
    ASSERT_NE(daemon_->add_monitor_source("spk", "spk_heard"), testing_support::kNoModule);
    Recorder heard("spk_heard");
    const int shutdown_lines = log_.count("Received Render Thread Shutdown evnet ....");
    const int exit_lines = log_.count("audio render thread Exit .............");

    start_thread(kRender);
    ASSERT_TRUE(ready());
    EXPECT_EQ(pb_samp_freq.load(), c.rate);
    SpeakerHost host(c.rate);
    // A completion the previous case's thread gave on its way out is not this one's.
    complete_->reset();
    host.fill();
    // The gate is closed: nothing is taken.
    EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);

    gate_->set();
    std::atomic<bool> hosting{true};
    std::thread link([&] {
      while (hosting) {
        if (platform::wait_one(*complete_, kBoundMs) == platform::kWaitObject0) host.fill();
      }
    });
    heard.record(300);  // the stream settles
    const std::vector<int16_t> tone = heard.record(1000);
    hosting = false;
    link.join();
    gate_->reset();

    EXPECT_NEAR(tone_frequency(tone, heard.rate()), kSpeakerToneHz, kSpeakerToneHz * 0.05);
    EXPECT_NEAR(rms(tone), kToneAmplitude / std::sqrt(2.0), kToneAmplitude * 0.1);
    EXPECT_GT(host.acknowledged(), 100u);
    EXPECT_EQ(log_.count("PB RB Empty"), 0);
    stop_thread();
    EXPECT_EQ(posted(), std::vector<uint32_t>{});
    EXPECT_EQ(log_.count("Received Render Thread Shutdown evnet ....") - shutdown_lines, 1);
    EXPECT_EQ(log_.count("audio render thread Exit .............") - exit_lines, 1);
    daemon_.reset();
    server_.reset();
    reset_audio_rings();
  }
}

TEST_F(RerouteThreads, CaptureStoresTheDefaultMicrophonesBlocksOnlyForWaitingRequests) {
  for (const EndpointCase& c : kEndpointCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    PulseSetup setup;
    start_server(setup);
    ASSERT_NE(add_tone_source("mic", c.rate, c.channels, kMicToneHz), testing_support::kNoModule);
    ASSERT_TRUE(daemon_->set_default_source("mic"));
    const int shutdown_lines = log_.count("Received Capture Thread Shutdown Event ....");

    start_thread(kCapture);
    ASSERT_TRUE(ready());
    EXPECT_EQ(cp_samp_freq.load(), c.rate);
    gate_->set();
    // No request waits: packets are dropped and the link thread is not woken.
    EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);

    std::vector<int16_t> first_channel;
    const std::size_t block_bytes = c.rate / 1000 * c.channels * 20;
    for (int i = 0; i < kBlocksPerSecond; ++i) {
      queue_in_request();
      Block b;
      ASSERT_TRUE(take_capture_block(&b)) << i;
      ASSERT_EQ(b.length, block_bytes);
      ASSERT_EQ(b.channels, c.channels);
      for (std::size_t s = 0; s < b.samples.size(); s += c.channels) first_channel.push_back(b.samples[s]);
      // One completion per stored block: a further completion is there only when the thread
      // stored again for the request before this reader took it away (a reader slower than a
      // period), and then it comes with its block.
      while (platform::wait_one(*complete_, 0) == platform::kWaitObject0) {
        ASSERT_TRUE(take_stored_block(&b)) << i << ": a completion without a stored block";
        ASSERT_EQ(b.length, block_bytes);
        for (std::size_t s = 0; s < b.samples.size(); s += c.channels) first_channel.push_back(b.samples[s]);
      }
    }
    // The stream settles in its first blocks; the tone is judged on the rest.
    const std::vector<int16_t> tone(first_channel.begin() + static_cast<long>(first_channel.size() / 4), first_channel.end());
    EXPECT_NEAR(tone_frequency(tone, c.rate), kMicToneHz, kMicToneHz * 0.05);
    EXPECT_GT(rms(tone), 1000.0);
    EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);
    stop_thread();
    EXPECT_EQ(posted(), std::vector<uint32_t>{});
    EXPECT_EQ(log_.count("Received Capture Thread Shutdown Event ....") - shutdown_lines, 1);
    daemon_.reset();
    server_.reset();
    reset_audio_rings();
  }
}

// ---- Dummy mode ----------------------------------------------------------------------------------

// Without a usable endpoint the thread still answers the host about every 10 ms: the render
// thread consumes slots, the capture thread stores silent mono blocks.
TEST_F(RerouteThreads, WithoutAUsableEndpointTheThreadWarnsOnceAndAnswersEveryTenMilliseconds) {
  struct Case {
    const char* name;
    const Flow* flow;
    std::vector<NullEndpoint> endpoints;  // the flow's only endpoint, its default; none: none at all
    uint32_t post;
  };
  const Case cases[] = {
      {"no speaker", &kRender, {}, IDM_NO_SPEAKER},
      {"phone's own speaker", &kRender, {{"phone_spk", "Speakerphone (Corvala DeskPhone Z)", 48000, 2}}, IDM_NO_SPEAKER},
      {"speaker at 44.1 kHz, no service to switch it", &kRender, {{"spk", "Speakers", 44100, 2}},
       IDM_SPEAKER_CONFIG_FAILED},
      {"no microphone", &kCapture, {}, IDM_NO_MIC},
      {"phone's own microphone", &kCapture, {{"phone_mic", "Microphone (Corvala DeskPhone Z)", 48000, 1}}, IDM_NO_MIC},
      {"microphone at 44.1 kHz, no service to switch it", &kCapture, {{"mic", "Mic", 44100, 1}},
       IDM_MIC_CONFIG_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulseSetup setup;
    if (c.flow == &kRender) {
      setup.sinks = c.endpoints;
      if (!c.endpoints.empty()) setup.default_sink = c.endpoints[0].name;
    } else {
      setup.sources = c.endpoints;
      if (!c.endpoints.empty()) setup.default_source = c.endpoints[0].name;
    }
    start_server(setup);
    start_thread(*c.flow);
    ASSERT_TRUE(ready());
    gate_->set();
    if (c.flow == &kRender) {
      SpeakerHost host(48000);
      for (int i = 0; i < 5; ++i) {
        host.fill();
        ASSERT_EQ(platform::wait_one(*complete_, kBoundMs), platform::kWaitObject0) << i;
      }
      host.fill();
      EXPECT_GE(host.acknowledged(), 5u);
    } else {
      for (int i = 0; i < 5; ++i) {
        queue_in_request();
        Block b;
        ASSERT_TRUE(take_capture_block(&b)) << i;
        EXPECT_EQ(b.length, 960u);
        EXPECT_EQ(b.channels, 1);
        EXPECT_EQ(b.samples, std::vector<int16_t>(480, 0));
      }
    }
    stop_thread();
    // Once the thread has ended, everything it posted is in the queue.
    EXPECT_EQ(posted(), std::vector<uint32_t>{c.post});
    daemon_.reset();
    server_.reset();
    reset_audio_rings();
  }
}

TEST_F(RerouteThreads, EndpointThatGoesAwayIsGivenUpWithOneWarningAndTheHostIsStillAnswered) {
  struct Case {
    const Flow* flow;
    bool streaming;  // else the host is idle and the watcher's pulse lets the thread see the loss
  };
  const Case cases[] = {{&kRender, true}, {&kCapture, true}, {&kRender, false}, {&kCapture, false}};
  for (const Case& c : cases) {
    const Flow* f = c.flow;
    SCOPED_TRACE(std::string(f->name) + (c.streaming ? " streaming" : " idle"));
    start_server(PulseSetup{});
    uint32_t module = testing_support::kNoModule;
    if (f == &kRender) {
      module = daemon_->add_sink({"spk", "Speakers", 48000, 2});
      ASSERT_TRUE(daemon_->set_default_sink("spk"));
    } else {
      module = add_tone_source("mic", 48000, 2, kMicToneHz);
      ASSERT_TRUE(daemon_->set_default_source("mic"));
    }
    ASSERT_NE(module, testing_support::kNoModule);
    const char* pick_line = f == &kRender ? "pb event set pick device" : "cp event set pick device";
    const int picks = log_.count(pick_line);
    start_thread(*f);
    ASSERT_TRUE(ready());
    SpeakerHost host(48000);
    Block b;
    // One answer of the host's stream: a consumed slot or a stored block.
    const auto answer = [&](platform::Dword bound) {
      if (f == &kRender) {
        host.fill();
        return platform::wait_one(*complete_, bound) == platform::kWaitObject0;
      }
      queue_in_request();
      return take_capture_block(&b);
    };
    if (c.streaming) {
      gate_->set();
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(answer(kBoundMs)) << i;
    }
    ASSERT_TRUE(daemon_->unload(module));
    std::vector<uint32_t> messages;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (messages.empty() && Clock::now() < deadline) {
      if (c.streaming) {
        answer(kQuietMs);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
      }
      messages = posted();
    }
    EXPECT_EQ(messages, std::vector<uint32_t>{f->unavailable});
    if (!c.streaming) {
      EXPECT_EQ(log_.count(pick_line) - picks, 1);
      gate_->set();
    }
    // Dummy mode from now on: the host is answered about every 10 ms, the microphone in silence
    // with the endpoint's layout.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(answer(kBoundMs)) << i;
      if (f == &kCapture) {
        EXPECT_EQ(b.channels, 2);
        EXPECT_EQ(b.samples, std::vector<int16_t>(960, 0));
      }
    }
    stop_thread();
    EXPECT_EQ(posted(), std::vector<uint32_t>{});  // the warning came once
    daemon_.reset();
    server_.reset();
    reset_audio_rings();
  }
}

// ---- Stopping ------------------------------------------------------------------------------------

TEST_F(RerouteThreads, IdleThreadEndsWhenTheSupervisorOpensTheGateWithTheShutdown) {
  for (const Flow* f : {&kRender, &kCapture}) {
    SCOPED_TRACE(f->name);
    PulseSetup setup;
    setup.sinks = {{"spk", "Speakers", 48000, 2}};
    setup.sources = {{"mic", "Mic", 48000, 2}};
    setup.default_sink = "spk";
    setup.default_source = "mic";
    start_server(setup);
    start_thread(*f);
    ASSERT_TRUE(ready());
    // The gate alone lets nothing happen without a period; the shutdown alone waits at the gate.
    shutdown_->set();
    EXPECT_FALSE(worker_->wait_done(kQuietMs));
    stop_thread();
    daemon_.reset();
    server_.reset();
  }
  // The worker's own stop request is a stop path too.
  start_thread(kRender);
  ASSERT_TRUE(ready());
  EXPECT_TRUE(platform::stop_and_close(worker_, kBoundMs));
  worker_.reset();
}

// ---- Failures by fault injection -----------------------------------------------------------------

TEST_F(RerouteThreads, SetUpFailuresEndInDummyModeWithTheirWarningOrEndTheThread) {
  struct Case {
    const Flow* flow;
    const char* fault;
    audio::Hresult initialize_result;
    const char* line;
    bool ready;     // else the thread ends without it
    uint32_t post;  // 0: none (normal mode)
  };
  const std::string pb_complete = std::string("event_create:") + kPbCompleteEventName;
  const Case cases[] = {
      {&kRender, "com_initialize", 0, "hr=0x80004005", false, 0},
      {&kRender, pb_complete.c_str(), 0, "Cannot create new events", false, 0},
      {&kRender, "create_device_enumerator", 0, "dummy 0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "get_default_audio_endpoint", 0, "dummy 0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_initialize", audio::kAudclntEUnsupportedFormat,
       "Render thread: AUDCLNT_E_UNSUPPORTED_FORMAT(8) AUDCLNT_E_ENDPOINT_CREATE_FAILED(f) hr -2004287480", true,
       IDM_SPEAKER_CONFIG_FAILED},
      {&kRender, "audio_client_initialize", audio::kAudclntEEndpointCreateFailed, "Render Init Failed: 0x8889000f",
       true, IDM_SPEAKER_CONFIG_FAILED},
      {&kRender, "audio_client_initialize", audio::kEFail, "Render Init Failed: 0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_get_session_control", 0, "Unable to retrieve session control: 80004005", true,
       IDM_NO_SPEAKER},
      {&kRender, "audio_client_get_render_client", 0, "0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_get_device_period", 0, "Unable to retrieve device period: 80004005", true,
       IDM_NO_SPEAKER},
      {&kRender, "audio_client_set_event_handle", 0, "hr=0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_start", 0, "0x80004005", true, IDM_NO_SPEAKER},
      {&kCapture, "create_device_enumerator", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "device_activate", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "audio_client_initialize", audio::kAudclntEUnsupportedFormat,
       "Capture thread: AUDCLNT_E_UNSUPPORTED_FORMAT", true, IDM_MIC_CONFIG_FAILED},
      {&kCapture, "audio_client_initialize", audio::kEFail, "Dummy Capture Init failed", true, IDM_NO_MIC},
      {&kCapture, "audio_client_get_session_control", 0, "Unable to retrieve session control: 80004005", true,
       IDM_NO_MIC},
      {&kCapture, "audio_client_get_capture_client", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "audio_client_set_event_handle", 0, "audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "audio_client_start", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      // The device period is only logged.
      {&kCapture, "audio_client_get_device_period", 0, "CAPTURE defaultDevicePeriod", true, 0},
  };
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  setup.sources = {{"mic", "Mic", 48000, 2}};
  setup.default_sink = "spk";
  setup.default_source = "mic";
  start_server(setup);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flow->name) + " " + c.fault + " " + std::to_string(c.initialize_result));
    const int before = log_.count(c.line);
    platform::clear_faults();
    if (c.initialize_result != 0) audio::set_initialize_fault_result(c.initialize_result);
    start_thread(*c.flow, c.fault);
    if (c.ready) {
      ASSERT_TRUE(ready());
      stop_thread();
      EXPECT_EQ(posted(), c.post == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.post});
    } else {
      EXPECT_TRUE(worker_->wait_done(kBoundMs));
      EXPECT_FALSE(ready_->is_set());
      EXPECT_TRUE(worker_->close(kBoundMs));
      worker_.reset();
      EXPECT_EQ(posted(), std::vector<uint32_t>{});
    }
    EXPECT_GT(log_.count(c.line), before);
  }
}

TEST_F(RerouteThreads, LoopErrorsOfTheEndpointOnlyEndTheirPeriod) {
  struct Case {
    const Flow* flow;
    const char* fault;
    int count;
    const char* line;
    int completions;  // the completions the faulty periods still give
  };
  // A failed padding or buffer request skips the period; a failed release has read the ring and
  // signalled. Either way the stream goes on.
  const Case cases[] = {
      {&kRender, "audio_client_get_current_padding", 3, "RENDER: GetCurrentPadding unknown error", 0},
      {&kRender, "render_get_buffer", 3, "RENDER: GetBuffer unknown error", 0},
      {&kCapture, "capture_get_buffer", 3, "CAPTURE: 0x80004005", 0},
      {&kRender, "render_release_buffer", 1, "RENDER: GetBuffer unknown error", 0},
  };
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  setup.default_sink = "spk";
  start_server(setup);
  ASSERT_NE(add_tone_source("mic", 48000, 2, kMicToneHz), testing_support::kNoModule);
  ASSERT_TRUE(daemon_->set_default_source("mic"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    start_thread(*c.flow);
    ASSERT_TRUE(ready());
    const int before = log_.count(c.line);
    const int out_of_order_before = log_.count("AUDCLNT_E_OUT_OF_ORDER");
    platform::inject_fault(c.fault, c.count);
    gate_->set();
    SpeakerHost host(48000);
    Block b;
    const bool stream_goes_on = c.completions == 0;
    for (int i = 0; i < (stream_goes_on ? 10 : c.completions); ++i) {
      if (c.flow == &kRender) {
        host.fill();
        ASSERT_EQ(platform::wait_one(*complete_, kBoundMs), platform::kWaitObject0) << i;
      } else {
        queue_in_request();
        ASSERT_TRUE(take_capture_block(&b)) << i;
        EXPECT_EQ(b.length, 1920u);
      }
    }
    if (!stream_goes_on) {
      host.fill();
      EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);
      EXPECT_GT(log_.count("AUDCLNT_E_OUT_OF_ORDER"), out_of_order_before);
    }
    EXPECT_EQ(log_.count(c.line) - before, c.count);
    EXPECT_FALSE(platform::take_fault(c.fault));
    stop_thread();
    EXPECT_EQ(posted(), std::vector<uint32_t>{});
    EXPECT_EQ(log_.count("pick device"), 0);
    reset_audio_rings();
  }
}

}  // namespace
