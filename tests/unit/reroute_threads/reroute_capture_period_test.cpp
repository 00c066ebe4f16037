// One capture period, driven with scripted endpoint answers: each answer's line and whether the
// endpoint is given up, and how a block is taken from a packet for a waiting request.
#include <gtest/gtest.h>

#include "softdev/soft_device.h"
#include "tests/unit/reroute_threads/reroute_period_fixture.h"

using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using namespace reroute_period_test;

// Pairs the period state, sized by reroute_block_bytes for the rate and channel count, with a
// scripted endpoint; the state points at this fixture's own capture member, so the fixture is used
// where it was made.
struct CaptureFixture {
  CaptureFixture(uint16_t channels, int32_t rate) : st(reroute_block_bytes(rate, channels), channels) {
    st.capture = &capture;
  }
  CapturePeriodState st;
  ScriptedCapture capture;
};

// Each row scripts one failure, either at GetBuffer or at the release, and expects that answer's
// line to appear once more and the pick event to be set only when the endpoint is given up.
TEST_F(ReroutePeriod, CaptureEndpointErrorsEachTakeTheirRow) {
  struct Row {
    bool release;  // else GetBuffer
    Hresult hr;
    const char* line;
    bool pick;
  };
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
    // The rings and both events are cleared for every row, so a block or signal left by the
    // previous row cannot satisfy this one.
    reset_audio_rings(soft_device());
    complete_->reset();
    pick_->reset();
    // A request waits, so a packet that GetBuffer did hand over is stored; a failure at GetBuffer
    // leaves the slot empty.
    request_capture_block();
    const std::size_t slot = capture_write_slot();
    CaptureFixture f(2, 48000);
    // 480 frames of 2 channels make 960 samples.
    f.capture.packet = numbered_samples(960, 3);
    f.capture.frames = 480;
    (r.release ? f.capture.release_hr : f.capture.get_hr) = r.hr;
    // The log capture lasts across rows, so only the increase is checked.
    const int before = log_.count(r.line);

    capture_period(soft_device(), f.st, *complete_, *pick_);

    EXPECT_EQ(log_.count(r.line), before + 1);
    EXPECT_EQ(pick_->is_set(), r.pick);
    // A packet that was had is stored (a request waits) and released whatever the release says.
    EXPECT_EQ(complete_->is_set(), r.release);
    EXPECT_EQ(capture_slot(slot).full, r.release);
    EXPECT_EQ(f.capture.releases, r.release ? 1 : 0);
  }
}

// Stored size comes from the endpoint's rate and channels, not from the packet. For example, 48
// kHz stereo is 1920 bytes, or 960 samples. A short packet of 240 stereo frames fills 480 samples
// and leaves the rest zero. A long 300-frame mono packet at 16 kHz copies only the block's 160
// samples.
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
    reset_audio_rings(soft_device());
    complete_->reset();
    if (c.request) request_capture_block();
    const std::size_t slot = capture_write_slot();
    CaptureFixture f(c.channels, c.rate);
    f.capture.packet = numbered_samples(static_cast<std::size_t>(c.frames) * c.channels, 11);
    f.capture.frames = c.frames;
    f.capture.flags = c.flags;

    capture_period(soft_device(), f.st, *complete_, *pick_);

    // The packet is released with its whole frame count in every case, even when nothing is stored
    // or samples are cut off.
    EXPECT_EQ(f.capture.releases, 1);
    EXPECT_EQ(f.capture.released_frames, c.frames);
    EXPECT_EQ(complete_->is_set(), c.request);
    const StoredBlock b = capture_slot(slot);
    EXPECT_EQ(b.full, c.request);
    if (!c.request) continue;
    ASSERT_EQ(b.data.size(), c.stored_bytes);
    EXPECT_EQ(b.channels, c.stored_channels);
    // Samples are 16-bit, so the sample count is half the byte count.
    for (std::size_t i = 0; i < b.data.size() / 2; ++i) {
      ASSERT_EQ(sample_at(b.data, i), i < c.copied_samples ? sample_at(f.capture.packet, i) : 0) << i;
    }
  }
}

// A 6-channel endpoint yields a mono block: 480 frames of 2 bytes give 960 bytes, and frame fr is
// the packet's sample fr*6.
TEST_F(ReroutePeriod, CaptureKeepsChannelZeroOfAWiderEndpoint) {
  request_capture_block();
  const std::size_t slot = capture_write_slot();
  CaptureFixture f(6, 48000);
  f.capture.packet = numbered_samples(480 * 6, 5);
  f.capture.frames = 480;
  capture_period(soft_device(), f.st, *complete_, *pick_);
  const StoredBlock b = capture_slot(slot);
  ASSERT_EQ(b.data.size(), 960u);
  EXPECT_EQ(b.channels, 1);
  for (std::size_t fr = 0; fr < 480; ++fr) ASSERT_EQ(sample_at(b.data, fr), sample_at(f.capture.packet, fr * 6)) << fr;
}

TEST_F(ReroutePeriod, CaptureDummyPeriodStoresSilenceOnlyForAWaitingRequest) {
  CapturePeriodState st(reroute_block_bytes(48000, 1), 1);
  // The first dummy period leaves this slot empty, so the second one writes there.
  const std::size_t first = capture_write_slot();
  capture_dummy_period(soft_device(), st, *complete_);
  EXPECT_FALSE(complete_->is_set());
  EXPECT_FALSE(capture_slot(first).full);

  request_capture_block();
  capture_dummy_period(soft_device(), st, *complete_);
  EXPECT_TRUE(complete_->is_set());
  const StoredBlock b = capture_slot(first);
  EXPECT_TRUE(b.full);
  // 48 kHz mono gives 480 zero samples, which is 960 bytes.
  EXPECT_EQ(b.data, Bytes(960, 0));
  EXPECT_EQ(b.channels, 1);
}

}  // namespace
