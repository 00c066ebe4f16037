// The re-route threads in normal mode: the render thread plays the ring's tone on the default
// speaker, the capture thread stores the default microphone's blocks for waiting requests.
#include <gtest/gtest.h>

#include "platform/os/realtime.h"
#include "softdev/soft_device.h"
#include "tests/unit/reroute_threads/reroute_threads_fixture.h"

using namespace zelto::softdev;

namespace {

using namespace reroute_threads_test;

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
    EXPECT_EQ(soft_device().pb_samp_freq.load(), c.rate);
    SpeakerHost host(c.rate);
    // A completion the previous case's thread gave on its way out is not this one's.
    complete_->reset();
    host.fill();
    // The gate is closed: nothing is taken.
    EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);

    gate_->set();
    std::atomic<bool> hosting{true};
    std::thread link([&] {
      // In the real-time class where the test may, as the link thread it stands in for: at normal
      // priority a busy machine holds it back until the render thread finds the ring empty.
      platform::RealtimeTicket pro_audio;
      platform::enter_realtime(pro_audio);
      while (hosting) {
        if (platform::wait_one(*complete_, kBoundMs) == platform::kWaitObject0) host.fill();
      }
      platform::leave_realtime(pro_audio);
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
    fresh_soft_device();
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
    EXPECT_EQ(soft_device().cp_samp_freq.load(), c.rate);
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
    const std::vector<int16_t> tone(first_channel.begin() + static_cast<long>(first_channel.size() / 4),
                                    first_channel.end());
    EXPECT_NEAR(tone_frequency(tone, c.rate), kMicToneHz, kMicToneHz * 0.05);
    EXPECT_GT(rms(tone), 1000.0);
    EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);
    stop_thread();
    EXPECT_EQ(posted(), std::vector<uint32_t>{});
    EXPECT_EQ(log_.count("Received Capture Thread Shutdown Event ....") - shutdown_lines, 1);
    daemon_.reset();
    server_.reset();
    fresh_soft_device();
  }
}

}  // namespace
