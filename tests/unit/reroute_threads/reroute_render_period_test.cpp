// One render period, driven with scripted endpoint answers: each answer's line and whether the
// endpoint is given up and the link thread signalled, and how a block is laid into the endpoint
// buffer.
#include <gtest/gtest.h>

#include "softdev/soft_device.h"
#include "tests/unit/reroute_threads/reroute_period_fixture.h"

using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using namespace reroute_period_test;

// Wires a period state to a scripted client and render. The state's block size comes from the rate
// and channels, and the render gets two bytes per channel, the size of a 16-bit frame. The state
// keeps raw pointers to the two members, so a fixture must not be copied or moved once built.
struct RenderFixture {
  RenderFixture(uint16_t channels, int32_t rate, uint32_t buffer_frames)
      : st(reroute_block_bytes(rate, channels), channels), render(channels * 2u) {
    st.client = &client;
    st.render = &render;
    st.buffer_frames = buffer_frames;
  }
  RenderPeriodState st;
  ScriptedClient client;
  ScriptedRender render;
};

// Selects which of the three endpoint calls a row makes fail.
enum class Call { Padding, GetBuffer, ReleaseBuffer };

// Each failing answer logs its own line once. Only invalidation, service-not-running and
// not-initialized set the pick-device event.
TEST_F(ReroutePeriod, RenderEndpointErrorsEachTakeTheirRow) {
  struct Row {
    Call call;
    Hresult hr;
    const char* line;
    bool pick;
  };
  // For example, GetBuffer with OUT_OF_ORDER logs "AUDCLNT_E_OUT_OF_ORDER" and one "retry" line,
  // with no pick, one get and no release. A failing ReleaseBuffer with E_FAIL logs the GetBuffer
  // unknown-error line.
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
    // Every row starts from empty rings, cleared events and one stored 480-sample slot, so no row
    // sees what an earlier row left behind.
    reset_audio_rings(soft_device());
    complete_->reset();
    pick_->reset();
    store_playback_slot(numbered_samples(480, 1));
    RenderFixture f(2, 48000, 1440);
    if (r.call == Call::Padding) f.client.padding_hr = r.hr;
    if (r.call == Call::GetBuffer) f.render.get_hr = r.hr;
    if (r.call == Call::ReleaseBuffer) f.render.release_hr = r.hr;
    // The counts are taken before the period, so lines logged by earlier rows are not counted.
    const int lines_before = log_.count(r.line);
    const int retries_before = log_.count("retry");

    render_period(soft_device(), f.st, *complete_, *pick_);

    EXPECT_EQ(log_.count(r.line), lines_before + 1);
    EXPECT_EQ(pick_->is_set(), r.pick);
    // Only a period that got its buffer reads the ring and signals the link thread.
    const bool read = r.call == Call::ReleaseBuffer;
    EXPECT_EQ(complete_->is_set(), read);
    EXPECT_EQ(consumed_notices(), read ? 1u : 0u);
    EXPECT_EQ(f.render.releases, read ? 1 : 0);
    // A failed padding ends the period before GetBuffer is asked for, so the scripted render sees
    // no get at all.
    EXPECT_EQ(f.render.gets, r.call == Call::Padding ? 0 : 1);
    // Only an out-of-order GetBuffer adds a "retry" line. The same code on ReleaseBuffer does not.
    const bool retry = r.call == Call::GetBuffer && r.hr == audio::kAudclntEOutOfOrder;
    EXPECT_EQ(log_.count("retry"), retries_before + (retry ? 1 : 0));
  }
}

// Example: for 2 ch at 48 kHz with padding 0, the buffer has 1440 free frames. Frames 0 to 479
// carry the slot in both channels and frames 480 to 1439 are silence. With padding 960, exactly
// the 480 block frames fill the room.
TEST_F(ReroutePeriod, RenderLaysOneBlockIntoTheFreeFramesAndSilenceBehindIt) {
  struct Case {
    uint16_t channels;
    int32_t rate;
    uint32_t buffer_frames;
    uint32_t padding;
  };
  // Stereo and mono at both rates; the first period after the start (nothing queued) and one
  // with two blocks still queued.
  const Case cases[] = {
      {2, 48000, 1440, 0}, {2, 48000, 1440, 960}, {1, 48000, 1440, 960}, {2, 16000, 480, 0}, {1, 16000, 480, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " padding " +
                 std::to_string(c.padding));
    reset_audio_rings(soft_device());
    complete_->reset();
    // A 10 ms block: 48000/1000*10 = 480 frames, 16000/1000*10 = 160.
    const std::size_t block_frames = static_cast<std::size_t>(c.rate / 1000 * 10);
    const Bytes slot = numbered_samples(block_frames, 100);
    store_playback_slot(slot);
    RenderFixture f(c.channels, c.rate, c.buffer_frames);
    f.client.padding = c.padding;

    render_period(soft_device(), f.st, *complete_, *pick_);

    // The whole free area is released, not just the block: buffer_frames minus padding, for
    // example 480 - 320 = 160 at 16 kHz mono.
    const uint32_t free_frames = c.buffer_frames - c.padding;
    ASSERT_EQ(f.render.released_frames, free_frames);
    ASSERT_EQ(f.render.area.size(), free_frames * c.channels * 2u);
    for (std::size_t fr = 0; fr < free_frames; ++fr) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        // The mono slot's sample for a frame goes into every channel of that frame, and frames
        // past the block are zero.
        const int16_t want = fr < block_frames ? sample_at(slot, fr) : 0;
        ASSERT_EQ(sample_at(f.render.area, fr * c.channels + ch), want) << "frame " << fr << " ch " << ch;
      }
    }
    // One consumed slot gives one completion and one consumed notice. A normal period never sets
    // pick.
    EXPECT_TRUE(complete_->is_set());
    EXPECT_FALSE(pick_->is_set());
    EXPECT_EQ(consumed_notices(), 1u);
  }
}

// Six channels with 480 free frames: 480 * 6 * 2 = 2880 bytes. Channels 0 and 1 carry the slot,
// and channels 2 to 5 stay zero.
TEST_F(ReroutePeriod, RenderGivesChannelsBeyondTheFirstTwoSilence) {
  const Bytes slot = numbered_samples(480, 7);
  store_playback_slot(slot);
  RenderFixture f(6, 48000, 1440);
  f.client.padding = 960;
  render_period(soft_device(), f.st, *complete_, *pick_);
  ASSERT_EQ(f.render.area.size(), 480u * 12u);
  for (std::size_t fr = 0; fr < 480; ++fr) {
    EXPECT_EQ(sample_at(f.render.area, fr * 6), sample_at(slot, fr));
    EXPECT_EQ(sample_at(f.render.area, fr * 6 + 1), sample_at(slot, fr));
    for (std::size_t ch = 2; ch < 6; ++ch) ASSERT_EQ(sample_at(f.render.area, fr * 6 + ch), 0) << fr << " " << ch;
  }
  EXPECT_TRUE(complete_->is_set());
}

// Padding 961 leaves 479 free frames, one short of a 480-frame block. The period logs and returns
// before GetBuffer, so no slot is consumed and the link thread is not woken.
TEST_F(ReroutePeriod, RenderWithLessRoomThanABlockTouchesNeitherRingNorLink) {
  store_playback_slot(numbered_samples(480, 1));
  RenderFixture f(2, 48000, 1440);
  f.client.padding = 1440 - 479;
  render_period(soft_device(), f.st, *complete_, *pick_);
  EXPECT_EQ(log_.count("Render: not enough frames available"), 1);
  EXPECT_EQ(f.render.gets, 0);
  EXPECT_FALSE(complete_->is_set());
  EXPECT_EQ(consumed_notices(), 0u);
}

// With nothing stored, the period still writes a silent buffer and signals completion.
TEST_F(ReroutePeriod, RenderEmptyRingPlaysSilenceSignalsAndCountsEveryHundredAndFirst) {
  RenderFixture f(2, 48000, 1440);
  f.client.padding = 960;
  render_period(soft_device(), f.st, *complete_, *pick_);
  EXPECT_TRUE(complete_->is_set());
  // i steps over bytes two at a time, so i / 2 visits each 16-bit sample once.
  for (std::size_t i = 0; i < f.render.area.size(); i += 2) ASSERT_EQ(sample_at(f.render.area, i / 2), 0);

  // The count and its line: the line while the process-wide count stays below 30.
  struct Case {
    int32_t count_before;
    int periods;
    int32_t count_after;
    int lines;
  };
  // One count per 101 dummy periods: 100 periods add nothing and 202 add two. A line is logged
  // only while the new count stays below 30, so going from 28 to 29 logs and going from 29 to 30
  // does not.
  const Case cases[] = {{0, 100, 0, 0}, {0, 101, 1, 1}, {0, 202, 2, 2}, {28, 101, 29, 1}, {29, 101, 30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count_before) + " + " + std::to_string(c.periods));
    // Sets the process-wide count that each case starts from.
    soft_device().pb_rb_empty_log_count.store(c.count_before);
    RenderPeriodState st(reroute_block_bytes(48000, 1), 1);
    // Lines are compared by difference, since earlier cases also logged.
    const int before = log_.count("PB RB Empty read_index -1");
    for (int i = 0; i < c.periods; ++i) render_dummy_period(soft_device(), st, *complete_);
    EXPECT_EQ(soft_device().pb_rb_empty_log_count.load(), c.count_after);
    EXPECT_EQ(log_.count("PB RB Empty read_index -1") - before, c.lines);
  }
}

// Two slots are stored, but one dummy period consumes exactly one, giving one notice and one
// completion.
TEST_F(ReroutePeriod, RenderDummyPeriodConsumesOneSlotAndSignals) {
  store_playback_slot(numbered_samples(480, 1));
  store_playback_slot(numbered_samples(480, 2));
  RenderPeriodState st(reroute_block_bytes(48000, 1), 1);
  render_dummy_period(soft_device(), st, *complete_);
  EXPECT_TRUE(complete_->is_set());
  EXPECT_EQ(consumed_notices(), 1u);
}

}  // namespace
