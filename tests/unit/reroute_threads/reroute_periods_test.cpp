// One period of the re-route render and capture threads, driven with scripted endpoint answers:
// what each answer of the endpoint leads to (its line, whether the endpoint is given up, whether
// the link thread is signalled and the ring touched), how a block is laid into the endpoint buffer
// and taken from a packet, and the loop's waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "media/reroute/reroute_stream.h"
#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_control_state.h"
#include "softdev/audio/audio_rings.h"
#include "tests/support/log_capture.h"

namespace {

namespace audio = platform::audio;
using audio::Hresult;
using Bytes = std::vector<uint8_t>;
using platform::Event;
using platform::ResetMode;

constexpr uint8_t kUnwritten = 0xAA;  // what a fake endpoint buffer holds before the period

// An audio client of which a period uses only the padding.
class ScriptedClient : public audio::AudioClient {
 public:
  // Scripted result of get_current_padding; the error rows set a failure here to stop a period at
  // its first call.
  Hresult padding_hr = audio::kSOk;
  uint32_t padding = 0;
  // Fills frames before returning, whether the call fails or not.
  Hresult get_current_padding(uint32_t* frames) override {
    *frames = padding;
    return padding_hr;
  }
  // A single period reaches none of these calls, so each one simply fails.
  Hresult get_mix_format(audio::WaveFormat*) override { return audio::kEFail; }
  Hresult initialize(audio::ShareMode, uint32_t, int64_t, int64_t, const audio::WaveFormat&) override { return audio::kEFail; }
  Hresult get_buffer_size(uint32_t*) override { return audio::kEFail; }
  Hresult get_device_period(int64_t*, int64_t*) override { return audio::kEFail; }
  Hresult set_event_handle(platform::Event) override { return audio::kEFail; }
  Hresult start() override { return audio::kEFail; }
  Hresult stop() override { return audio::kEFail; }
  Hresult reset() override { return audio::kEFail; }
  Hresult get_render_client(std::shared_ptr<audio::RenderClient>*) override { return audio::kEFail; }
  Hresult get_capture_client(std::shared_ptr<audio::CaptureClient>*) override { return audio::kEFail; }
  Hresult get_session_control(std::shared_ptr<audio::SessionControl>*) override { return audio::kEFail; }
};

class ScriptedRender : public audio::RenderClient {
 public:
  // frame_bytes is two bytes per channel; RenderFixture passes channels * 2.
  explicit ScriptedRender(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}
  Hresult get_hr = audio::kSOk;
  Hresult release_hr = audio::kSOk;
  Bytes area;
  int gets = 0;
  int releases = 0;
  uint32_t released_frames = 0;
  // gets counts every request, failed ones too, so the tests can tell a padding failure (0 gets)
  // from a get_buffer failure (1 get).
  Hresult get_buffer(uint32_t frames, uint8_t** data) override {
    ++gets;
    if (audio::failed(get_hr)) return get_hr;
    // Each call rebuilds area as frames × frame_bytes bytes of kUnwritten; 1440 stereo frames give
    // 5760 bytes.
    area.assign(frames * frame_bytes_, kUnwritten);
    *data = area.data();
    return audio::kSOk;
  }
  // Keeps the committed frame count, which the tests compare with the free frames; the flags
  // argument is not looked at.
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
  // Only exact kSOk hands out the packet; every other answer, success codes such as
  // kAudclntSBufferEmpty included, reports zero frames and returns.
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
  // Counts the release and keeps its frame count whatever release_hr makes it return.
  Hresult release_buffer(uint32_t f) override {
    ++releases;
    released_frames = f;
    return release_hr;
  }
  // Always succeeds, with the scripted frame count.
  Hresult get_next_packet_size(uint32_t* f) override {
    *f = frames;
    return audio::kSOk;
  }
};

// Mono 16-bit samples that tell their position: sample i is `seed` + i.
Bytes numbered_samples(std::size_t count, int16_t seed) {
  Bytes b(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Sample i is seed + i narrowed to int16; seed 11 gives 11, 12, 13 and so on, in host byte
    // order.
    const auto v = static_cast<int16_t>(seed + static_cast<int16_t>(i));
    std::memcpy(b.data() + i * 2, &v, 2);
  }
  return b;
}
int16_t sample_at(const Bytes& b, std::size_t index) {
  int16_t v = 0;
  // index counts samples, so the byte offset is index * 2.
  std::memcpy(&v, b.data() + index * 2, 2);
  return v;
}

void store_playback_slot(const Bytes& pcm) {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  // The slot taken is the one at the write index before it advances; the index wraps through
  // kRingSlots.
  PlaybackSlot& s = pb_ring[static_cast<std::size_t>(pb_write_index) % kRingSlots];
  std::memcpy(s.data, pcm.data(), pcm.size());
  s.length = static_cast<int16_t>(pcm.size());
  // in_use marks the slot as holding a block for the render period to take.
  s.in_use = 1;
  // Advances the write index modulo kRingSlots and narrows it back to its int16 type.
  pb_write_index = static_cast<int16_t>((pb_write_index + 1) % kRingSlots);
}
std::size_t consumed_notices() {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  // Each block the render period takes leaves one entry on isoch_out_done_head; its size is the
  // count the tests check.
  return isoch_out_done_head.size();
}
void request_capture_block() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  // An empty pending request is enough, because the capture tests only need one to be waiting
  // before a period stores a block.
  isoch_in_req_head.push_back(PendingIsoInRequest{});
}
std::size_t capture_write_slot() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  // Taken before a period runs, this names the slot that period fills.
  return static_cast<std::size_t>(cp_write_index) % kRingSlots;
}
struct StoredBlock {
  bool full = false;
  Bytes data;
  uint16_t channels = 0;
};
StoredBlock capture_slot(std::size_t index) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  // Copies data, length and channels while the lock is held.
  const CaptureSlot& s = cp_ring[index];
  return {s.full != 0, Bytes(s.data, s.data + s.length), s.channels};
}

class ReroutePeriod : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ring contents, the indexes and the empty-ring log count are globals, so each test starts
    // and ends with them cleared.
    reset_audio_rings();
    pb_rb_empty_log_count.store(0);
  }
  void TearDown() override {
    reset_audio_rings();
    pb_rb_empty_log_count.store(0);
  }
  testing_support::LogCapture log_{ZELTO_DBG_WRN};
  // Auto-reset and initially clear; is_set tells whether the period signalled the link thread.
  Event complete_ = platform::create_event("", ResetMode::Auto, false);
  // Set by a period that gives up its endpoint so a new device is picked.
  Event pick_ = platform::create_event("", ResetMode::Auto, false);
};

// ---- Pure parts ---------------------------------------------------------------------------------

TEST(RerouteFormat, BlockIsTenMillisecondsOfSixteenBitPcm) {
  struct Case {
    int32_t rate;
    uint16_t channels;
    uint16_t bytes;
  };
  for (const Case& c : {Case{48000, 2, 1920}, Case{48000, 1, 960}, Case{16000, 2, 640}, Case{16000, 1, 320},
                        Case{48000, 6, 5760}}) {
    // 16000 / 100 = 160 frames, so 16 kHz mono is 160 × 2 = 320 bytes, and 48 kHz stereo is 480 ×
    // 4 = 1920.
    EXPECT_EQ(reroute_block_bytes(c.rate, c.channels), c.bytes) << c.rate << " " << c.channels;
  }
}

TEST(RerouteFormat, MixFormatBecomesPcm16AtThePickedRateKeepingTheEndpointsLayout) {
  // A 32-bit float, six-channel format at 44.1 kHz plays the part of the endpoint's mix format.
  audio::WaveFormat f = audio::make_extensible(44100, 6, 32, 0x3F, audio::kSubtypeIeeeFloat);
  const audio::WaveFormat before = f;
  rewrite_mix_format_pcm16(f, 48000);
  EXPECT_EQ(f.sub_format, audio::kSubtypePcm);
  EXPECT_EQ(f.samples_per_sec, 48000u);
  EXPECT_EQ(f.bits_per_sample, 16);
  EXPECT_EQ(f.valid_bits_per_sample, 16);
  // 6 channels × 2 bytes is 12 bytes a frame, so 12 × 48000 = 576000 bytes a second.
  EXPECT_EQ(f.block_align, 12);
  EXPECT_EQ(f.avg_bytes_per_sec, 12u * 48000u);
  EXPECT_EQ(f.format_tag, before.format_tag);
  EXPECT_EQ(f.channels, before.channels);
  EXPECT_EQ(f.channel_mask, before.channel_mask);
  EXPECT_EQ(f.cb_size, before.cb_size);
  EXPECT_TRUE(audio::is_usable_extensible(f));
}

TEST(RerouteWait, ShutdownThenPickDeviceThenSamplesAndDummyModeSeesOnlyShutdown) {
  // Manual-reset and set, so the gate never holds the wait back here.
  Event gate = platform::create_event("", ResetMode::Manual, true);
  Event shutdown = platform::create_event("", ResetMode::Manual, false);
  Event pick = platform::create_event("", ResetMode::Auto, false);
  Event samples = platform::create_event("", ResetMode::Auto, false);
  struct Case {
    bool shutdown, pick, samples, dummy;
    RerouteWake wake;
  };
  const Case cases[] = {
      {true, true, true, false, RerouteWake::Shutdown},  {false, true, true, false, RerouteWake::PickDevice},
      {false, false, true, false, RerouteWake::Period},  {true, false, false, true, RerouteWake::Shutdown},
      {false, true, true, true, RerouteWake::Period},  // dummy: its 10 ms pass, the events untouched
  };
  for (const Case& c : cases) {
    // All three events are cleared each time, because shutdown is manual-reset and the dummy cases
    // leave the others set.
    shutdown->reset();
    pick->reset();
    samples->reset();
    if (c.shutdown) shutdown->set();
    if (c.pick) pick->set();
    if (c.samples) samples->set();
    EXPECT_EQ(reroute_wait(*gate, *shutdown, *pick, samples.get(), c.dummy), c.wake)
        << c.shutdown << c.pick << c.samples << c.dummy;
    // is_set after the call shows that no wait consumed the auto-reset pick and samples events.
    if (c.dummy) {
      EXPECT_EQ(pick->is_set(), c.pick);
      EXPECT_EQ(samples->is_set(), c.samples);
    }
  }
}

// ---- Render --------------------------------------------------------------------------------------

struct RenderFixture {
  // The state gets the size of one 10 ms block and the channel count, and the scripted render uses
  // channels × 2 bytes a frame.
  RenderFixture(uint16_t channels, int32_t rate, uint32_t buffer_frames)
      : st(reroute_block_bytes(rate, channels), channels), render(channels * 2u) {
    // Points the state at this fixture's own scripted clients; buffer_frames is the endpoint
    // buffer size in frames.
    st.client = &client;
    st.render = &render;
    st.buffer_frames = buffer_frames;
  }
  RenderPeriodState st;
  ScriptedClient client;
  ScriptedRender render;
};

// Which endpoint call a row makes fail.
enum class Call { Padding, GetBuffer, ReleaseBuffer };

TEST_F(ReroutePeriod, RenderEndpointErrorsEachTakeTheirRow) {
  struct Row {
    Call call;
    Hresult hr;
    const char* line;
    bool pick;
  };
  // Pick is expected for device invalidated and service not running at every call, and for not
  // initialized at padding; every other answer keeps the endpoint.
  const Row rows[] = {
      {Call::Padding, audio::kAudclntEDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
      {Call::Padding, audio::kAudclntEServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
      {Call::Padding, audio::kAudclntENotInitialized, "RENDER: AUDCLNT_E_NOT_INITIALIZED", true},
      {Call::Padding, audio::kEPointer, "RENDER: E_POINTER", false},
      {Call::Padding, audio::kEFail, "RENDER: GetCurrentPadding unknown error", false},
      {Call::GetBuffer, audio::kAudclntEDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
      {Call::GetBuffer, audio::kAudclntEServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
      {Call::GetBuffer, audio::kAudclntEOutOfOrder, "AUDCLNT_E_OUT_OF_ORDER", false},
      {Call::GetBuffer, audio::kEPointer, "RENDER: E_POINTER", false},
      {Call::GetBuffer, audio::kAudclntEBufferTooLarge, "RENDER: GetBuffer unknown error", false},
      {Call::ReleaseBuffer, audio::kAudclntEDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
      {Call::ReleaseBuffer, audio::kAudclntEServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
      {Call::ReleaseBuffer, audio::kAudclntEOutOfOrder, "AUDCLNT_E_OUT_OF_ORDER", false},
      {Call::ReleaseBuffer, audio::kAudclntEInvalidSize, "RENDER: AUDCLNT_E_INVALID_SIZE", false},
      {Call::ReleaseBuffer, audio::kEFail, "RENDER: GetBuffer unknown error", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line + std::string(" call ") + std::to_string(static_cast<int>(r.call)));
    // Each row starts from an empty ring with one 480-frame block and clear events, so nothing
    // from earlier rows leaks in.
    reset_audio_rings();
    complete_->reset();
    pick_->reset();
    store_playback_slot(numbered_samples(480, 1));
    // Stereo at 48 kHz with a 1440-frame buffer and zero padding leaves 1440 free frames, room for
    // the block.
    RenderFixture f(2, 48000, 1440);
    if (r.call == Call::Padding) f.client.padding_hr = r.hr;
    if (r.call == Call::GetBuffer) f.render.get_hr = r.hr;
    if (r.call == Call::ReleaseBuffer) f.render.release_hr = r.hr;
    // Counts are compared before and after, because log_ keeps the lines of earlier rows.
    const int lines_before = log_.count(r.line);
    const int retries_before = log_.count("retry");

    render_period(f.st, *complete_, *pick_);

    EXPECT_EQ(log_.count(r.line), lines_before + 1);
    EXPECT_EQ(pick_->is_set(), r.pick);
    // Only a period that got its buffer reads the ring and signals the link thread.
    const bool read = r.call == Call::ReleaseBuffer;
    EXPECT_EQ(complete_->is_set(), read);
    // A release failure still leaves one notice, since the block was already taken from the ring.
    EXPECT_EQ(consumed_notices(), read ? 1u : 0u);
    EXPECT_EQ(f.render.releases, read ? 1 : 0);
    // A padding failure stops before get_buffer; every other row reaches it exactly once.
    EXPECT_EQ(f.render.gets, r.call == Call::Padding ? 0 : 1);
    // Only an out-of-order get_buffer logs a retry line; the same answer at release does not.
    const bool retry = r.call == Call::GetBuffer && r.hr == audio::kAudclntEOutOfOrder;
    EXPECT_EQ(log_.count("retry"), retries_before + (retry ? 1 : 0));
  }
}

TEST_F(ReroutePeriod, RenderLaysOneBlockIntoTheFreeFramesAndSilenceBehindIt) {
  struct Case {
    uint16_t channels;
    int32_t rate;
    uint32_t buffer_frames;
    uint32_t padding;
  };
  // Stereo and mono at both rates; the first period after the start (nothing queued) and one
  // with two blocks still queued.
  const Case cases[] = {{2, 48000, 1440, 0}, {2, 48000, 1440, 960}, {1, 48000, 1440, 960},
                        {2, 16000, 480, 0},  {1, 16000, 480, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " padding " + std::to_string(c.padding));
    reset_audio_rings();
    complete_->reset();
    // A block is a hundredth of a second: 48000 gives 480 frames and 16000 gives 160.
    const std::size_t block_frames = static_cast<std::size_t>(c.rate / 1000 * 10);
    // The slot holds one mono sample per frame, and here each sample goes into every channel of
    // its frame.
    const Bytes slot = numbered_samples(block_frames, 100);
    store_playback_slot(slot);
    RenderFixture f(c.channels, c.rate, c.buffer_frames);
    f.client.padding = c.padding;

    render_period(f.st, *complete_, *pick_);

    // Everything the endpoint can take is written and released. With buffer 1440 and padding 0
    // that is 1440 frames, 480 of block and 960 of silence. With padding 960 it is exactly the
    // 480-frame block.
    const uint32_t free_frames = c.buffer_frames - c.padding;
    ASSERT_EQ(f.render.released_frames, free_frames);
    ASSERT_EQ(f.render.area.size(), free_frames * c.channels * 2u);
    for (std::size_t fr = 0; fr < free_frames; ++fr) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        // Frames past the block must read zero, not kUnwritten, so the whole free area is written.
        const int16_t want = fr < block_frames ? sample_at(slot, fr) : 0;
        ASSERT_EQ(sample_at(f.render.area, fr * c.channels + ch), want) << "frame " << fr << " ch " << ch;
      }
    }
    EXPECT_TRUE(complete_->is_set());
    EXPECT_FALSE(pick_->is_set());
    EXPECT_EQ(consumed_notices(), 1u);
  }
}

TEST_F(ReroutePeriod, RenderGivesChannelsBeyondTheFirstTwoSilence) {
  const Bytes slot = numbered_samples(480, 7);
  store_playback_slot(slot);
  // Six channels with padding 960 of 1440 leave 480 free frames of 12 bytes each, which is 5760
  // bytes.
  RenderFixture f(6, 48000, 1440);
  f.client.padding = 960;
  render_period(f.st, *complete_, *pick_);
  ASSERT_EQ(f.render.area.size(), 480u * 12u);
  for (std::size_t fr = 0; fr < 480; ++fr) {
    // Channels 0 and 1 both carry the mono sample, and channels 2 to 5 stay silent.
    EXPECT_EQ(sample_at(f.render.area, fr * 6), sample_at(slot, fr));
    EXPECT_EQ(sample_at(f.render.area, fr * 6 + 1), sample_at(slot, fr));
    for (std::size_t ch = 2; ch < 6; ++ch) ASSERT_EQ(sample_at(f.render.area, fr * 6 + ch), 0) << fr << " " << ch;
  }
  EXPECT_TRUE(complete_->is_set());
}

TEST_F(ReroutePeriod, RenderWithLessRoomThanABlockTouchesNeitherRingNorLink) {
  store_playback_slot(numbered_samples(480, 1));
  RenderFixture f(2, 48000, 1440);
  // Padding 961 leaves 479 free frames, one short of a 480-frame block, so the period stops before
  // get_buffer.
  f.client.padding = 1440 - 479;
  render_period(f.st, *complete_, *pick_);
  EXPECT_EQ(log_.count("Render: not enough frames available"), 1);
  EXPECT_EQ(f.render.gets, 0);
  EXPECT_FALSE(complete_->is_set());
  EXPECT_EQ(consumed_notices(), 0u);
}

TEST_F(ReroutePeriod, RenderEmptyRingPlaysSilenceSignalsAndCountsEveryHundredAndFirst) {
  RenderFixture f(2, 48000, 1440);
  // With no block stored, the 480 free frames must all be zero and the link thread must still be
  // signalled.
  f.client.padding = 960;
  render_period(f.st, *complete_, *pick_);
  EXPECT_TRUE(complete_->is_set());
  // Steps through the bytes two at a time; i / 2 is the sample index.
  for (std::size_t i = 0; i < f.render.area.size(); i += 2) ASSERT_EQ(sample_at(f.render.area, i / 2), 0);

  // The count and its line: the line while the process-wide count stays below 30.
  struct Case {
    int32_t count_before;
    int periods;
    int32_t count_after;
    int lines;
  };
  // One increment per 101 empty dummy periods: 100 periods leave the count at 0 and 202 make it 2.
  // Starting from 28, the increment to 29 logs a line; starting from 29, the increment to 30 logs
  // none.
  const Case cases[] = {{0, 100, 0, 0}, {0, 101, 1, 1}, {0, 202, 2, 2}, {28, 101, 29, 1}, {29, 101, 30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count_before) + " + " + std::to_string(c.periods));
    pb_rb_empty_log_count.store(c.count_before);
    // A fresh mono state per case; only the global count carries in, through count_before.
    RenderPeriodState st(reroute_block_bytes(48000, 1), 1);
    const int before = log_.count("PB RB Empty read_index -1");
    for (int i = 0; i < c.periods; ++i) render_dummy_period(st, *complete_);
    EXPECT_EQ(pb_rb_empty_log_count.load(), c.count_after);
    EXPECT_EQ(log_.count("PB RB Empty read_index -1") - before, c.lines);
  }
}

TEST_F(ReroutePeriod, RenderDummyPeriodConsumesOneSlotAndSignals) {
  store_playback_slot(numbered_samples(480, 1));
  store_playback_slot(numbered_samples(480, 2));
  RenderPeriodState st(reroute_block_bytes(48000, 1), 1);
  // With two blocks queued, one dummy period takes only one, which leaves a single notice.
  render_dummy_period(st, *complete_);
  EXPECT_TRUE(complete_->is_set());
  EXPECT_EQ(consumed_notices(), 1u);
}

// ---- Capture -------------------------------------------------------------------------------------

struct CaptureFixture {
  CaptureFixture(uint16_t channels, int32_t rate) : st(reroute_block_bytes(rate, channels), channels) {
    // The state's capture pointer goes to this fixture's own scripted client.
    st.capture = &capture;
  }
  CapturePeriodState st;
  ScriptedCapture capture;
};

TEST_F(ReroutePeriod, CaptureEndpointErrorsEachTakeTheirRow) {
  struct Row {
    bool release;  // else GetBuffer
    Hresult hr;
    const char* line;
    bool pick;
  };
  // Pick is expected only for device invalidated and service not running, at either call.
  const Row rows[] = {
      {false, audio::kAudclntEDeviceInvalidated, "CAPTURE: AUDCLNT_E_DEVICE_INVALIDATED", true},
      {false, audio::kAudclntEServiceNotRunning, "CAPTURE: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
      {false, audio::kAudclntEOutOfOrder, "CAPTURE: AUDCLNT_E_OUT_OF_ORDER", false},
      {false, audio::hresult(0x8889000Bu), "CAPTURE: AUDCLNT_E_BUFFER_OPERATION_PENDING", false},
      {false, audio::kEPointer, "CAPTURE: E_POINTER(in parameters are NULL)", false},
      {false, audio::kEFail, "Norvex: CAPTURE: 0x80004005", false},  // an information line
      {false, audio::kAudclntSBufferEmpty, "CAPTURE: AUDCLNT_S_BUFFER_EMPTY", false},
      {true, audio::kAudclntEDeviceInvalidated, "CAPTURE: AUDCLNT_E_DEVICE_INVALIDATED", true},
      {true, audio::kAudclntEServiceNotRunning, "CAPTURE: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
      {true, audio::kAudclntEOutOfOrder, "CAPTURE: AUDCLNT_E_OUT_OF_ORDER", false},
      {true, audio::kAudclntEInvalidSize, "CAPTURE: AUDCLNT_E_INVALID_SIZE", false},
      {true, audio::kEFail, "Failed to release the buffer", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + (r.release ? " at release" : " at get"));
    reset_audio_rings();
    complete_->reset();
    pick_->reset();
    // One request waits in every row, so only the failure decides whether a block is stored.
    request_capture_block();
    // Read before the period runs: the slot the period would fill.
    const std::size_t slot = capture_write_slot();
    CaptureFixture f(2, 48000);
    // 480 stereo frames make 960 numbered samples.
    f.capture.packet = numbered_samples(960, 3);
    f.capture.frames = 480;
    (r.release ? f.capture.release_hr : f.capture.get_hr) = r.hr;
    const int before = log_.count(r.line);

    capture_period(f.st, *complete_, *pick_);

    EXPECT_EQ(log_.count(r.line), before + 1);
    EXPECT_EQ(pick_->is_set(), r.pick);
    // A packet that was had is stored (a request waits) and released whatever the release says.
    EXPECT_EQ(complete_->is_set(), r.release);
    EXPECT_EQ(capture_slot(slot).full, r.release);
    // A failed get leaves nothing to release, so releases stays 0.
    EXPECT_EQ(f.capture.releases, r.release ? 1 : 0);
  }
}

TEST_F(ReroutePeriod, CaptureStoresOneBlockPerPacketWhileARequestWaits) {
  struct Case {
    const char* name;
    uint16_t channels;
    int32_t rate;
    uint32_t frames;
    uint32_t flags;
    bool request;
    std::size_t stored_bytes;
    uint16_t stored_channels;
    std::size_t copied_samples;  // the rest of the stored block is zero
  };
  // Whenever a request waits, stored_bytes is a full block for the state: 1920 at 48 kHz stereo,
  // 320 at 16 kHz mono. A short 240-frame stereo packet fills 480 samples and leaves the rest
  // zero. A long 300-frame mono packet is cut at 160 samples. A silent flag copies nothing.
  const Case cases[] = {
      {"48k stereo", 2, 48000, 480, 0, true, 1920, 2, 960},
      {"16k mono", 1, 16000, 160, 0, true, 320, 1, 160},
      {"48k mono", 1, 48000, 480, 0, true, 960, 1, 480},
      {"silent packet", 2, 48000, 480, audio::kBufferFlagsSilent, true, 1920, 2, 0},
      {"short packet", 2, 48000, 240, 0, true, 1920, 2, 480},
      {"long packet", 1, 16000, 300, 0, true, 320, 1, 160},
      {"no request", 2, 48000, 480, 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_audio_rings();
    complete_->reset();
    if (c.request) request_capture_block();
    const std::size_t slot = capture_write_slot();
    CaptureFixture f(c.channels, c.rate);
    // The packet holds frames × channels samples; 240 stereo frames give 480.
    f.capture.packet = numbered_samples(static_cast<std::size_t>(c.frames) * c.channels, 11);
    f.capture.frames = c.frames;
    f.capture.flags = c.flags;

    capture_period(f.st, *complete_, *pick_);

    // Every packet is released with its full frame count, even when no request takes it.
    EXPECT_EQ(f.capture.releases, 1);
    EXPECT_EQ(f.capture.released_frames, c.frames);
    EXPECT_EQ(complete_->is_set(), c.request);
    const StoredBlock b = capture_slot(slot);
    EXPECT_EQ(b.full, c.request);
    // Without a request nothing is stored, so there is no content to check.
    if (!c.request) continue;
    ASSERT_EQ(b.data.size(), c.stored_bytes);
    EXPECT_EQ(b.channels, c.stored_channels);
    for (std::size_t i = 0; i < b.data.size() / 2; ++i) {
      // Copied samples must match the packet position by position, and everything after them must
      // be zero.
      ASSERT_EQ(sample_at(b.data, i), i < c.copied_samples ? sample_at(f.capture.packet, i) : 0) << i;
    }
  }
}

TEST_F(ReroutePeriod, CaptureKeepsChannelZeroOfAWiderEndpoint) {
  request_capture_block();
  const std::size_t slot = capture_write_slot();
  CaptureFixture f(6, 48000);
  // 480 frames of six channels, so channel 0 of frame fr sits at sample fr × 6.
  f.capture.packet = numbered_samples(480 * 6, 5);
  f.capture.frames = 480;
  capture_period(f.st, *complete_, *pick_);
  const StoredBlock b = capture_slot(slot);
  // One mono block: 480 samples, 960 bytes, channel count 1.
  ASSERT_EQ(b.data.size(), 960u);
  EXPECT_EQ(b.channels, 1);
  for (std::size_t fr = 0; fr < 480; ++fr) ASSERT_EQ(sample_at(b.data, fr), sample_at(f.capture.packet, fr * 6)) << fr;
}

TEST_F(ReroutePeriod, CaptureDummyPeriodStoresSilenceOnlyForAWaitingRequest) {
  CapturePeriodState st(reroute_block_bytes(48000, 1), 1);
  const std::size_t first = capture_write_slot();
  // No request waits yet, so nothing is stored and the link thread is not signalled.
  capture_dummy_period(st, *complete_);
  EXPECT_FALSE(complete_->is_set());
  EXPECT_FALSE(capture_slot(first).full);

  request_capture_block();
  capture_dummy_period(st, *complete_);
  EXPECT_TRUE(complete_->is_set());
  const StoredBlock b = capture_slot(first);
  EXPECT_TRUE(b.full);
  // 960 zero bytes is one 10 ms mono block at 48 kHz.
  EXPECT_EQ(b.data, Bytes(960, 0));
  EXPECT_EQ(b.channels, 1);
}

}  // namespace
