// The re-route threads without a usable endpoint, or with one that goes away: one warning, and
// the host is still answered about every 10 ms.
#include <gtest/gtest.h>

#include "tests/unit/reroute_threads/reroute_threads_fixture.h"

using namespace zelto::shell;

namespace {

using namespace reroute_threads_test;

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
      {"phone's own speaker",
       &kRender,
       {{"phone_spk", "Speakerphone (Corvala DeskPhone Z)", 48000, 2}},
       IDM_NO_SPEAKER},
      {"speaker at 44.1 kHz, no service to switch it",
       &kRender,
       {{"spk", "Speakers", 44100, 2}},
       IDM_SPEAKER_CONFIG_FAILED},
      {"no microphone", &kCapture, {}, IDM_NO_MIC},
      {"phone's own microphone", &kCapture, {{"phone_mic", "Microphone (Corvala DeskPhone Z)", 48000, 1}}, IDM_NO_MIC},
      {"microphone at 44.1 kHz, no service to switch it", &kCapture, {{"mic", "Mic", 44100, 1}}, IDM_MIC_CONFIG_FAILED},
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
    fresh_soft_device();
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
      return take_capture_block_once_stored(&b);
    };
    if (c.streaming) {
      start_host_stream();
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
      start_host_stream();
    }
    // The microphone's blocks from before the warning may still be in the ring: the thread stores
    // a block every period while a request waits, so a reader slower than a period (on a busy
    // machine) falls behind it. Dummy mode's blocks are the ones stored after the warning.
    if (f == &kCapture) drop_capture_requests_and_blocks();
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
    fresh_soft_device();
  }
}

}  // namespace
