// The capture pacing tick: a completion and a drift step only while an isochronous IN request
// waits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/log.h"
#include "common/shared_lists.h"
#include "media/playback/pacing_timer.h"
#include "media/playback/playback_ticks.h"
#include "platform/os/event.h"
#include "platform/os/timer.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

class StepCounter final : public PacingCounter {
 public:
  int64_t frequency() override { return 1000000; }
  int64_t ticks() override { return now; }
  int64_t now = 0;
};

class CapturePacingTick : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_audio_rings(soft_device());
    timer_ = platform::WaitableTimer::create();
    ASSERT_NE(timer_, nullptr);
  }
  void TearDown() override { reset_audio_rings(soft_device()); }
  void request_waits() { soft_device().cp_ring.queue_in_request(UsbipRequestHeader{}); }

  std::atomic<int64_t> drift_{0};
  StepCounter counter_;
  PacingTimer pacing_{drift_, false, counter_};
  std::unique_ptr<platform::WaitableTimer> timer_;
  platform::Event complete_ = platform::create_event(platform::ResetMode::Auto, false);
  DeviceEvents events_ = [this] {
    DeviceEvents ev;
    ev.cp_complete = complete_;
    return ev;
  }();
  const zelto::common::Run run_{program(), settings()};
  const DeviceSessionState host_;
  const MediaSession session_{soft_device(), host_, media_streams(), events_, run_};
};

TEST_F(CapturePacingTick, NoWaitingRequestNoCompletionAndNoDriftStep) {
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  // A long cycle with a request leaves a correction behind.
  request_waits();
  ASSERT_TRUE(pacing_.arm(*timer_));
  counter_.now += 11000;
  ASSERT_TRUE(capture_pacing_tick(session_, pacing_));
  ASSERT_TRUE(complete_->try_acquire());
  ASSERT_EQ(drift_.load(), 1000);
  ASSERT_EQ(pacing_.due(), -90054);
  soft_device().cp_ring.clear_requests();  // the link thread answered it

  ASSERT_TRUE(pacing_.arm(*timer_));
  counter_.now += 30000;
  EXPECT_FALSE(capture_pacing_tick(session_, pacing_));
  EXPECT_FALSE(complete_->try_acquire());
  EXPECT_EQ(drift_.load(), 1000);
  EXPECT_EQ(pacing_.due(), -90054);
  EXPECT_EQ(log.count("Capture thread isoch_in_req_head empty"), 1);

  // The idle cycle is not charged to the next one: it is measured from its own arming.
  request_waits();
  ASSERT_TRUE(pacing_.arm(*timer_));
  counter_.now += 10000;
  EXPECT_TRUE(capture_pacing_tick(session_, pacing_));
  EXPECT_EQ(drift_.load(), 1000);
}

TEST_F(CapturePacingTick, EachTickWithARequestCompletesOnce) {
  request_waits();
  ASSERT_TRUE(pacing_.arm(*timer_));
  counter_.now += 10000;
  EXPECT_TRUE(capture_pacing_tick(session_, pacing_));
  EXPECT_TRUE(complete_->try_acquire());
  EXPECT_FALSE(complete_->try_acquire());
  // The tick only signals: the request stays for the link thread.
  EXPECT_EQ(soft_device().cp_ring.waiting_requests().size(), 1u);
}

}  // namespace
