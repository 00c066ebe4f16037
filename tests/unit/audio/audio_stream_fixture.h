#pragma once
// What the stream and notification tests against a private sound server share: their fixture,
// which starts an event-driven shared stream on an endpoint, and how long they wait for the
// server's own doing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "tests/unit/audio/audio_test_support.h"

namespace audio_test {

using Clock = std::chrono::steady_clock;

constexpr int64_t kThirtyMs = 300000;
constexpr uint32_t kFlags = kStreamFlagsEventCallback | kStreamFlagsNoPersist;
// Waits for the server's own doing (events, callbacks); generous so a loaded machine passes.
constexpr platform::Dword kEventWaitMs = 1000;
constexpr auto kCallbackLimit = std::chrono::seconds(15);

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
    s.event = platform::create_event(platform::ResetMode::Auto, false);
    EXPECT_EQ(s.client->set_event_handle(s.event), kSOk);
    EXPECT_EQ(s.client->get_buffer_size(&s.buffer_frames), kSOk);
    EXPECT_EQ(s.client->start(), kSOk);
    return s;
  }
};

}  // namespace audio_test
