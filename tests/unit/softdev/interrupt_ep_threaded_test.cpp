// The interrupt endpoint thread itself, with the test in the link thread's place: it appends
// interrupt requests, waits for INT_COMPLETE and reads the reports it was handed. The
// virtual clock lets the thread's poll intervals pass at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/session_threads.h"
#include "tests/support/log_capture.h"
#include "tests/unit/softdev/interrupt_ep_fixture.h"

using interrupt_ep_testing::Bytes;
using interrupt_ep_testing::Reply;
using interrupt_ep_testing::report;
using testing_support::LogCapture;
using namespace zelto::common;
using namespace zelto::softdev;

namespace {

// A real-time bound, since the manual clock never moves on its own: a thread that never hands a
// report over makes the wait give up after five seconds instead of hanging the test.
constexpr auto kRealBound = std::chrono::seconds(5);

class InterruptEpThreadTest : public interrupt_ep_testing::InterruptEpFixture {
 protected:
  void SetUp() override {
    InterruptEpFixture::SetUp();
    // The manual clock is installed before any worker starts, so every poll interval of the thread
    // is measured on it and passes without real waiting.
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    // A test that ended early still has its worker running; it is stopped and joined here before
    // the clock is taken away.
    if (worker_) {
      worker_->request_stop();
      worker_->wait_done(platform::kInfinite);
      worker_->close(platform::kInfinite);
    }
    // Done only after the worker is joined, so the thread never reads a clock that has been
    // removed.
    platform::set_clock(nullptr);
    InterruptEpFixture::TearDown();
  }

  // The link thread's wait for INT_COMPLETE, bounded in real time.
  bool wait_int_complete() {
    const auto deadline = std::chrono::steady_clock::now() + kRealBound;
    // Polls the completion event once a millisecond of real time until it is set or the bound is
    // passed.
    while (!int_complete_->try_acquire()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // One interrupt request of the UC client, answered once the thread handed it over.
  Reply request_report() {
    add_interrupt_request();
    std::vector<Reply> got;
    // A signal can come with nothing handed over for this request, so the test waits again until a
    // reply is taken.
    while (got.empty()) {
      if (!wait_int_complete()) {
        ADD_FAILURE() << "no hand-over";
        return {};
      }
      got = take_handed_over();
    }
    // Only one request is outstanding at a time, so each hand-over must carry exactly one reply.
    EXPECT_EQ(got.size(), 1u);
    return got.front();
  }

  platform::ManualClock clock_;
  platform::WorkerHandle worker_;
};

TEST_F(InterruptEpThreadTest, ThreadFillsTheLinkThreadsRequestsAndEndsOnItsEvent) {
  LogCapture cap(ZELTO_DBG_WRN);
  // The state is set to enumeration completed and both HID requests are queued before the thread
  // starts, so its first tick already sees them.
  soft_device().Soft_device_state.store(ENUMERATING_COMPLETED);
  queue_hid_request(soft_device(), answer_call, 0, kHidValueDeskphone);
  queue_hid_request(soft_device(), signout_request, 0, kHidValueVendor);
  worker_ = platform::start_worker("zelto_th_interrupt_ep", [this] { zelto_th_interrupt_ep(session_); });
  ASSERT_TRUE(worker_);

  const Reply idle = request_report();
  const Reply answer = request_report();
  const Reply signout = request_report();
  // Seqnums 1, 2 and 3 follow the order in which the three requests were appended; the idle report
  // comes before the two queued answers.
  EXPECT_EQ(idle.seqnum, 1u);
  EXPECT_EQ(idle.report, report({0x01, 0x00, 0x00}));
  EXPECT_EQ(answer.seqnum, 2u);
  EXPECT_EQ(answer.report, report({0x01, 0x01, 0x00}));
  EXPECT_EQ(signout.seqnum, 3u);
  EXPECT_EQ(signout.report, report({0x04, 0xC2, 0x00, 0x00}));
  EXPECT_EQ(queued_requests(), 0u);

  worker_->request_stop();
  ASSERT_TRUE(worker_->wait_done(platform::kInfinite));
  worker_->close(platform::kInfinite);
  worker_.reset();
  // The log is counted only after the worker is joined, so the thread's exit line is certain to be
  // in it.
  EXPECT_EQ(cap.count("zelto_th_interrupt_ep:"), 1) << cap.text();
  EXPECT_EQ(cap.count("Interrupt endpoint thread launched ..."), 1);
  EXPECT_EQ(cap.count("ep interrupt thread exit......"), 1);
}

TEST_F(InterruptEpThreadTest, StoppedThreadLeavesALaterRequestUnanswered) {
  worker_ = platform::start_worker("zelto_th_interrupt_ep", [this] { zelto_th_interrupt_ep(session_); });
  ASSERT_TRUE(worker_);
  // With nothing queued, the thread still hands the request over, with report_ready left at 0.
  EXPECT_EQ(request_report().report_ready, 0) << "nothing queued: answered without data";
  worker_->request_stop();
  ASSERT_TRUE(worker_->wait_done(platform::kInfinite));
  worker_->close(platform::kInfinite);
  worker_.reset();

  queue_hid_request(soft_device(), signout_request, 0, kHidValueVendor);
  add_interrupt_request();
  // After the thread is stopped, nothing fills the new request: INT_COMPLETE stays clear and the
  // request waits, not handed over.
  EXPECT_FALSE(int_complete_->is_set());
  const std::vector<PendingInterruptRequest> waiting = soft_device().interrupt_requests.snapshot();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_FALSE(waiting.front().handed_over);
}

}  // namespace
