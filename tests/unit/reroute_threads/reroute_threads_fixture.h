#pragma once
// What the tests of the re-route render and capture threads against a private sound server
// share. The threads run for real, with the test playing the link thread: it fills the playback
// ring and acknowledges consumed slots, queues isochronous IN requests and takes the stored
// capture blocks. The warnings the threads post are read from the main window's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "common/shell_events.h"
#include "media/media_streams.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/reroute_threads.h"
#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/thread.h"
#include "platform/ui/message_queue.h"
#include "shell/menu_ids.h"
#include "shell/window.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/device_events.h"
#include "softdev/device_session_state.h"
#include "softdev/soft_device.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"

namespace reroute_threads_test {

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
using namespace zelto::shell;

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
inline double tone_frequency(const std::vector<int16_t>& s, uint32_t rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return s.empty() ? 0 : crossings * static_cast<double>(rate) / (2.0 * static_cast<double>(s.size()));
}
inline double rms(const std::vector<int16_t>& s) {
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
    PlaybackRing& ring = soft_device().pb_ring;
    while (ring.free_consumed_slot()) ++acknowledged_;
    while (ring.has_room()) {
      int16_t pcm[kPlaybackSlotBytes / sizeof(int16_t)];
      for (uint32_t i = 0; i < samples_per_block_; ++i, ++phase_) {
        pcm[i] = static_cast<int16_t>(kToneAmplitude * std::sin(kTwoPi * kSpeakerToneHz * phase_ / rate_));
      }
      const std::span<const uint8_t> samples(reinterpret_cast<const uint8_t*>(pcm),
                                             samples_per_block_ * sizeof(int16_t));
      ring.store_out_request(UsbipRequestHeader{}, samples);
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
    event_ = platform::create_event(ResetMode::Auto, false);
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
  void (*routine)(const RerouteContext&);
  Event DeviceEvents::*ready;
  Event DeviceEvents::*gate;
  Event DeviceEvents::*complete;
  uint32_t unavailable;
  std::atomic<int> DeviceSessionState::*host_streams;  // the plug-in's flag of the host's stream
};
const Flow kRender{"render",
                   audio_render_shared_mode_thread,
                   &DeviceEvents::pb_ready,
                   &DeviceEvents::pb_start_stop,
                   &DeviceEvents::pb_complete,
                   IDM_SPEAKER_UNAVAILABLE,
                   &DeviceSessionState::spk_active};
const Flow kCapture{"capture",
                    audio_capture_shared_mode_thread,
                    &DeviceEvents::cp_ready,
                    &DeviceEvents::cp_start_stop,
                    &DeviceEvents::cp_complete,
                    IDM_MIC_UNAVAILABLE,
                    &DeviceSessionState::mic_active};

class RerouteThreads : public ::testing::Test {
 protected:
  DesktopEventsScope desktop_events_;
  std::optional<SoftDeviceScope> device_;

  void SetUp() override {
    fresh_soft_device();
    window_ = platform::create_window("reroute-test", "main",
                                      [](platform::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    ASSERT_NE(window_, 0u);
    desktop_events_->shell.hMainWnd.store(window_);
  }
  void TearDown() override {
    if (worker_) stop_thread();
    platform::clear_faults();
    audio::set_initialize_fault_result(audio::kAudclntEUnsupportedFormat);
    posted();  // nothing left for the next test
    platform::destroy_window(window_);
    device_.reset();
  }
  // Each case starts on a device of its own, as after a plug-in. Emptying the rings alone is not
  // enough: the capture indexes run on, and a block a case left unread would put the next case's
  // reader one slot behind its writer.
  void fresh_soft_device() {
    device_.reset();
    device_.emplace();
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

  // As zelto_main starts the thread, with the whole run's events. `fault`: injected once they exist.
  void start_thread(const Flow& f, const char* fault = nullptr) {
    flow_ = &f;
    events_ = DeviceEvents{};
    for (Event DeviceEvents::*m : {&DeviceEvents::pb_start_stop, &DeviceEvents::cp_start_stop}) {
      events_.*m = platform::create_event(ResetMode::Manual, false);
    }
    for (Event DeviceEvents::*m :
         {&DeviceEvents::pb_complete, &DeviceEvents::cp_complete, &DeviceEvents::pb_ready, &DeviceEvents::cp_ready,
          &DeviceEvents::pb_pick_device, &DeviceEvents::cp_pick_device}) {
      events_.*m = platform::create_event(ResetMode::Auto, false);
    }
    gate_ = events_.*f.gate;
    ready_ = events_.*f.ready;
    complete_ = events_.*f.complete;
    if (fault != nullptr) platform::inject_fault(fault);
    worker_ = platform::start_worker(f.name, [this, routine = f.routine] {
      // The run's device, media streams and user interface are the ones the test installed.
      routine(RerouteContext{soft_device(), media_streams(), events_, shell_events()});
    });
    ASSERT_NE(worker_, nullptr);
  }
  bool ready() { return platform::wait_one(*ready_, kReadyBoundMs) == platform::kWaitObject0; }
  // As the supervisor stops the thread: the stop request, then the gate.
  void stop_thread() {
    worker_->request_stop();
    gate_->set();
    EXPECT_TRUE(worker_->wait_done(kBoundMs)) << flow_->name << " did not end";
    EXPECT_TRUE(worker_->close(kBoundMs));
    worker_.reset();
    gate_->reset();
    // A completion the ended thread signalled for a block nobody took must not answer the next
    // case's first wait.
    complete_->reset();
  }

  // As the link thread starts the host's stream: the plug-in's flag first, then the gate. The
  // endpoint watcher's pick-device pulse closes the gate after it only for a host that does not
  // stream.
  void start_host_stream() {
    ((*plug_).*flow_->host_streams).store(1);
    soft_device().attach_session_state(plug_);
    gate_->set();
  }
  // The plug-in whose streams the host starts.
  std::shared_ptr<DeviceSessionState> plug_ = std::make_shared<DeviceSessionState>();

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
  // The link thread's answer to one request: the block stored for it, waited for (bounded) over
  // completions that came without one (those of blocks dropped unread).
  bool take_capture_block_once_stored(Block* b) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!take_stored_block(b)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || platform::wait_one(*complete_, static_cast<platform::Dword>(left)) != platform::kWaitObject0) {
        return false;
      }
    }
    return true;
  }
  // The waiting requests and the stored blocks dropped unread: from here on the capture thread
  // stores only for requests queued after.
  static void drop_capture_requests_and_blocks() {
    CaptureRing& ring = soft_device().cp_ring;
    ring.clear_requests();
    ring.cp_ring_drop_unread();
  }
  // The oldest stored block, and the oldest request with it.
  // Only this thread reads the ring, so the slot looked at is the one read. The request goes
  // before the block is read: a period in between stores nothing for it.
  bool take_stored_block(Block* b) {
    CaptureRing& ring = soft_device().cp_ring;
    const CaptureSlot s = ring.slot(ring_slot(ring.indexes().read_index));
    if (s.full == 0) return false;
    b->length = static_cast<std::size_t>(s.length);
    b->channels = s.channels;
    b->samples.assign(reinterpret_cast<const int16_t*>(s.data),
                      reinterpret_cast<const int16_t*>(s.data) + s.length / 2);
    ring.drop_oldest_request();
    uint8_t sink[kCaptureSlotBytes];
    ring.cp_ring_read(sink, sizeof sink);
    return true;
  }
  static void queue_in_request() { soft_device().cp_ring.queue_in_request(UsbipRequestHeader{}); }

  testing_support::ScopedMachine machine_;
  testing_support::LogCapture log_{ZELTO_DBG_WRN};
  std::unique_ptr<testing_support::PulseDaemon> daemon_;
  std::unique_ptr<testing_support::ScopedPulseServer> server_;
  platform::Hwnd window_ = 0;
  const Flow* flow_ = nullptr;
  platform::WorkerHandle worker_;
  // The whole run's events the thread was handed; the flow's own three below.
  DeviceEvents events_;
  Event gate_, ready_, complete_;
};

}  // namespace reroute_threads_test
