/*
 * Sets up what every single-period test of the re-route render and capture threads relies on.
 * ScriptedClient, ScriptedRender and ScriptedCapture return whatever result codes and frame counts
 * a test puts in their public fields, and they record the calls a period makes back to them. The
 * free helpers go through soft_device() for three jobs: putting a playback block in pb_ring,
 * queueing a capture request in cp_ring, and reading back what a period left there. ReroutePeriod
 * clears both rings and the empty-ring log count before and after each test, because that state
 * lives in soft_device() and would otherwise carry over between tests.
 */
#pragma once
// What the tests of one period of the re-route render and capture threads share: scripted
// endpoint clients whose answers each test sets, and the rings and request lists as the link
// thread fills and reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "media/reroute/reroute_stream.h"
#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

namespace reroute_period_test {

using namespace zelto::common;
using namespace zelto::softdev;

namespace audio = platform::audio;
using audio::Hresult;
using Bytes = std::vector<uint8_t>;
using platform::Event;
using platform::ResetMode;

constexpr uint8_t kUnwritten = 0xAA;  // what a fake endpoint buffer holds before the period

// An audio client of which a period uses only the padding.
class ScriptedClient : public audio::AudioClient {
 public:
  // Scripted answer of get_current_padding; the error tests set a failure here and then expect no
  // get_buffer call at all.
  Hresult padding_hr = audio::kSOk;
  uint32_t padding = 0;
  // Writes the scripted padding even when padding_hr is a failure, so the caller always gets a
  // defined frame count.
  Hresult get_current_padding(uint32_t* frames) override {
    *frames = padding;
    return padding_hr;
  }
  // Calls a period does not make all answer kEFail.
  Hresult get_mix_format(audio::WaveFormat*) override { return audio::kEFail; }
  Hresult initialize(audio::ShareMode, uint32_t, int64_t, int64_t, const audio::WaveFormat&) override {
    return audio::kEFail;
  }
  Hresult get_buffer_size(uint32_t*) override { return audio::kEFail; }
  Hresult get_device_period(int64_t*, int64_t*) override { return audio::kEFail; }
  Hresult set_event_handle(platform::Event) override { return audio::kEFail; }
  Hresult start() override { return audio::kEFail; }
  Hresult stop() override { return audio::kEFail; }
  Hresult reset() override { return audio::kEFail; }
  Hresult get_stream_latency(int64_t*) override { return audio::kEFail; }
  Hresult get_render_client(std::shared_ptr<audio::RenderClient>*) override { return audio::kEFail; }
  Hresult get_capture_client(std::shared_ptr<audio::CaptureClient>*) override { return audio::kEFail; }
  Hresult get_session_control(std::shared_ptr<audio::SessionControl>*) override { return audio::kEFail; }
};

class ScriptedRender : public audio::RenderClient {
 public:
  // frame_bytes is two bytes per channel of 16-bit PCM, 4 for stereo, and sizes each area
  // get_buffer hands out.
  explicit ScriptedRender(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}
  Hresult get_hr = audio::kSOk;
  Hresult release_hr = audio::kSOk;
  Bytes area;
  int gets = 0;
  int releases = 0;
  uint32_t released_frames = 0;
  // Counts the call before checking get_hr, so gets also includes refused requests.
  Hresult get_buffer(uint32_t frames, uint8_t** data) override {
    ++gets;
    if (audio::failed(get_hr)) return get_hr;
    // Each call makes a fresh area filled with kUnwritten, so any byte the period never wrote
    // stands out; 480 stereo frames give 1920 bytes.
    area.assign(frames * frame_bytes_, kUnwritten);
    *data = area.data();
    return audio::kSOk;
  }
  // Keeps the frame count the period commits; the flags argument is ignored.
  Hresult release_buffer(uint32_t frames, uint32_t) override {
    ++releases;
    released_frames = frames;
    return release_hr;
  }

 private:
  std::size_t frame_bytes_;
};

class ScriptedCapture : public audio::CaptureClient {
 public:
  Hresult get_hr = audio::kSOk;
  Hresult release_hr = audio::kSOk;
  Bytes packet;
  uint32_t frames = 0;
  uint32_t flags = 0;
  int releases = 0;
  uint32_t released_frames = 0;
  // Any answer other than exact kSOk, success codes included, returns at once with zero frames and
  // leaves data and flags untouched.
  Hresult get_buffer(uint8_t** data, uint32_t* f, uint32_t* fl) override {
    if (get_hr != audio::kSOk) {
      *f = 0;
      return get_hr;
    }
    *data = packet.data();
    *f = frames;
    *fl = flags;
    return audio::kSOk;
  }
  Hresult release_buffer(uint32_t f) override {
    ++releases;
    released_frames = f;
    return release_hr;
  }
  // Reports the scripted frame count on every call, whatever get_buffer is scripted to return.
  Hresult get_next_packet_size(uint32_t* f) override {
    *f = frames;
    return audio::kSOk;
  }
};

// Mono 16-bit samples that tell their position: sample i is `seed` + i.
inline Bytes numbered_samples(std::size_t count, int16_t seed) {
  Bytes b(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Seed 100 gives 100, 101, 102 and so on, each stored in host byte order by memcpy.
    const auto v = static_cast<int16_t>(seed + static_cast<int16_t>(i));
    std::memcpy(b.data() + i * 2, &v, 2);
  }
  return b;
}
inline int16_t sample_at(const Bytes& b, std::size_t index) {
  int16_t v = 0;
  // index counts samples, not bytes, so the read starts at byte index * 2; memcpy avoids an
  // unaligned int16 read.
  std::memcpy(&v, b.data() + index * 2, 2);
  return v;
}

inline void store_playback_slot(const Bytes& pcm) {
  // ASSERT_TRUE in a void helper ends only this helper on failure, not the calling test.
  ASSERT_TRUE(soft_device().pb_ring.store_out_request(UsbipRequestHeader{}, pcm));
}
// One notice is left for each playback block a period takes from the ring.
inline std::size_t consumed_notices() { return soft_device().pb_ring.consumed_notices().size(); }
inline void request_capture_block() { soft_device().cp_ring.queue_in_request(UsbipRequestHeader{}); }
// Read before a period runs, so the test can later look at the slot that period fills.
inline std::size_t capture_write_slot() { return ring_slot(soft_device().cp_ring.indexes().write_index); }
struct StoredBlock {
  bool full = false;
  Bytes data;
  uint16_t channels = 0;
};
inline StoredBlock capture_slot(std::size_t index) {
  const CaptureSlot s = soft_device().cp_ring.slot(index);
  // Copies the bytes out, so the result no longer depends on the ring after a reset.
  return {s.full != 0, Bytes(s.data, s.data + s.length), s.channels};
}

class ReroutePeriod : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both rings and the count are held in soft_device(), so they are cleared on both sides of
    // every test.
    reset_audio_rings(soft_device());
    soft_device().pb_rb_empty_log_count.store(0);
  }
  void TearDown() override {
    reset_audio_rings(soft_device());
    soft_device().pb_rb_empty_log_count.store(0);
  }
  // Collects log lines so tests can count them with log_.count.
  testing_support::LogCapture log_{ZELTO_DBG_WRN};
  // Auto-reset and initially clear; is_set then tells whether the period signalled the link
  // thread.
  Event complete_ = platform::create_event(ResetMode::Auto, false);
  // Set by a period that gives up its endpoint.
  Event pick_ = platform::create_event(ResetMode::Auto, false);
};

}  // namespace reroute_period_test
