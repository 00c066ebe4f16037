// The pure parts of a re-route period: the block size, the mix format the threads ask for and
// the loop's waits.
#include <gtest/gtest.h>

#include "tests/unit/reroute_threads/reroute_period_fixture.h"

using namespace zelto::media;

namespace {

using namespace reroute_period_test;

// Ten milliseconds of 16-bit PCM: 48000 / 100 = 480 frames, times 2 channels times 2 bytes, is
// 1920; six channels give 5760.
TEST(RerouteFormat, BlockIsTenMillisecondsOfSixteenBitPcm) {
  struct Case {
    int32_t rate;
    uint16_t channels;
    uint16_t bytes;
  };
  for (const Case& c :
       {Case{48000, 2, 1920}, Case{48000, 1, 960}, Case{16000, 2, 640}, Case{16000, 1, 320}, Case{48000, 6, 5760}}) {
    EXPECT_EQ(reroute_block_bytes(c.rate, c.channels), c.bytes) << c.rate << " " << c.channels;
  }
}

TEST(RerouteFormat, MixFormatBecomesPcm16AtThePickedRateKeepingTheEndpointsLayout) {
  // A 32-bit float, six-channel extensible format at 44.1 kHz plays the part of an endpoint's own
  // mix format.
  audio::WaveFormat f = audio::make_extensible(44100, 6, 32, 0x3F, audio::kSubtypeIeeeFloat);
  const audio::WaveFormat before = f;
  rewrite_mix_format_pcm16(f, 48000);
  EXPECT_EQ(f.sub_format, audio::kSubtypePcm);
  EXPECT_EQ(f.samples_per_sec, 48000u);
  EXPECT_EQ(f.bits_per_sample, 16);
  EXPECT_EQ(f.valid_bits_per_sample, 16);
  // block_align follows the new sample size: 6 channels times 2 bytes is 12, and avg_bytes_per_sec
  // is 12 * 48000 = 576000.
  EXPECT_EQ(f.block_align, 12);
  EXPECT_EQ(f.avg_bytes_per_sec, 12u * 48000u);
  // The layout fields stay as the endpoint gave them; only the sample type and the rate change.
  EXPECT_EQ(f.format_tag, before.format_tag);
  EXPECT_EQ(f.channels, before.channels);
  EXPECT_EQ(f.channel_mask, before.channel_mask);
  EXPECT_EQ(f.cb_size, before.cb_size);
  EXPECT_TRUE(audio::is_usable_extensible(f));
}

TEST(RerouteWait, ShutdownThenPickDeviceThenSamplesAndDummyModeSeesOnlyShutdown) {
  // Manual-reset and already set, so the gate never holds a wait back in these cases.
  Event gate = platform::create_event(ResetMode::Manual, true);
  // The thread's worker stop event.
  Event shutdown = platform::create_event(ResetMode::Manual, false);
  Event pick = platform::create_event(ResetMode::Auto, false);
  Event samples = platform::create_event(ResetMode::Auto, false);
  struct Case {
    bool shutdown, pick, samples, dummy;
    RerouteWake wake;
  };
  // The cases run from highest precedence down: shutdown wins even with both others set, then the
  // pick request, then samples.
  const Case cases[] = {
      {true, true, true, false, RerouteWake::Shutdown}, {false, true, true, false, RerouteWake::PickDevice},
      {false, false, true, false, RerouteWake::Period}, {true, false, false, true, RerouteWake::Shutdown},
      {false, true, true, true, RerouteWake::Period},  // dummy: its 10 ms pass, the events untouched
  };
  for (const Case& c : cases) {
    // All three events are cleared each time, because shutdown is manual-reset and the dummy cases
    // leave pick and samples set.
    shutdown->reset();
    pick->reset();
    samples->reset();
    if (c.shutdown) shutdown->set();
    if (c.pick) pick->set();
    if (c.samples) samples->set();
    EXPECT_EQ(reroute_wait(*gate, *shutdown, *pick, samples.get(), c.dummy), c.wake)
        << c.shutdown << c.pick << c.samples << c.dummy;
    // In dummy mode the auto-reset events must still hold their state afterwards, which shows no
    // wait consumed them.
    if (c.dummy) {
      EXPECT_EQ(pick->is_set(), c.pick);
      EXPECT_EQ(samples->is_set(), c.samples);
    }
  }
}

}  // namespace
