// The service's worker on a thread of its own, against its socket as a client reaches it. Program time stands still and
// a wait's time-out lasts far longer than any test, so only a wake-up can end a wait: a worker that still needed a
// time-out to see its stop would fail the count of expired waits (or hang).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "service/service_worker.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class StillClock final : public platform::Clock {
 public:
  uint64_t now_ms() override { return kNow; }
  void sleep_ms(uint32_t) override {}
  int64_t real_wait_ns(uint32_t ms) override {
    return ms == 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(kWaitLasts).count();
  }
  // Looks (time-out 0) do not count: only waits that could have blocked.
  void expire_wait(uint32_t ms) override {
    if (ms > 0) expired_.fetch_add(1);
  }
  int expired() const { return expired_.load(); }

 private:
  static constexpr uint64_t kNow = 5000000;
  static constexpr std::chrono::seconds kWaitLasts{120};
  std::atomic<int> expired_{0};
};

class ServiceWorkerRun : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock(&clock_); }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    platform::set_clock(nullptr);
  }

  void start() {
    waits_before_ = log_.count("Waiting for Write Event ...");
    thread_ = std::thread([this] { result_ = worker_->ServiceWorkerThread(); });
  }
  // The worker has made its objects and is in (or about to be in) its wait.
  bool waiting() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (log_.count("Waiting for Write Event ...") > waits_before_ && wait_for_service_objects(10s)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void join() { thread_.join(); }

  ScopedMachine machine_;
  LogCapture log_{ZELTO_DBG_DBG};
  StillClock clock_;
  platform::Event stop_ = platform::create_event(platform::ResetMode::Manual, false);
  std::shared_ptr<service::ServiceWorker> worker_ = std::make_shared<service::ServiceWorker>(stop_);
  std::thread thread_;
  int result_ = -1;
  int waits_before_ = 0;
};

TEST_F(ServiceWorkerRun, AStopEndsTheWorkerWithoutWaitingForTheTimeOut) {
  struct Case {
    const char* name;
    bool stop_before_start;
  };
  int runs = 0;
  for (const Case c : {Case{"stop while the worker waits", false}, Case{"stop before the objects exist", true}}) {
    SCOPED_TRACE(c.name);
    ++runs;
    stop_->reset();
    worker_ = std::make_shared<service::ServiceWorker>(stop_);
    if (c.stop_before_start) worker_->wake_for_stop();
    start();
    if (!c.stop_before_start) {
      ASSERT_TRUE(waiting()) << log_.text();
      worker_->wake_for_stop();
    }
    join();
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(clock_.expired(), 0);
    EXPECT_EQ(log_.count("Corvala Zelto Service: ServiceWorkerThread: Exit"), runs) << log_.text();
    EXPECT_EQ(log_.count("Recv: device="), 0) << "the wake-up is not taken for a request";
    EXPECT_FALSE(service_reachable());
  }
}

TEST_F(ServiceWorkerRun, ARequestIsAnsweredAndAStopAfterItEndsTheWorker) {
  start();
  ASSERT_TRUE(waiting()) << log_.text();
  ServiceTestClient client;
  std::vector<uint8_t> raw;
  ASSERT_TRUE(client.request(2, 10s, &raw).has_value()) << log_.text();
  EXPECT_EQ(raw, std::vector<uint8_t>(12, 0));

  worker_->wake_for_stop();
  join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(clock_.expired(), 0);
  EXPECT_EQ(log_.count("Recv: device= 2  Dir= 0  Freq= 0"), 1) << log_.text();
  EXPECT_EQ(log_.count("Setting the Read Event..."), 1);
  const std::string text = log_.text();
  EXPECT_LT(text.find("Setting the Read Event..."), text.find("ServiceWorkerThread: Exit"));
}

// The idle line is written when a wait for requests begins: once at the start and once after each
// request, however many 500 ms turns the wait takes. Program time runs only by the turns here, so
// the count of turns is exact.
TEST(ServiceWorkerIdleLine, IsWrittenOncePerWaitNotPerTurn) {
  ScopedMachine machine;
  LogCapture log{ZELTO_DBG_DBG};
  platform::ManualClock clock(0);
  platform::set_clock(&clock);
  platform::Event stop = platform::create_event(platform::ResetMode::Manual, false);
  auto worker = std::make_shared<service::ServiceWorker>(stop);
  int result = -1;
  std::thread thread([&] { result = worker->ServiceWorkerThread(); });
  auto turns_pass = [&clock](uint64_t n) {
    const uint64_t until = clock.expired_waits() + n;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (clock.expired_waits() >= until) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  constexpr uint64_t kTurns = 20;
  ASSERT_TRUE(turns_pass(kTurns));
  EXPECT_EQ(log.count("Waiting for Write Event ..."), 1) << log.text();
  ServiceTestClient client;
  ASSERT_TRUE(client.request(2, 10s).has_value()) << log.text();
  ASSERT_TRUE(turns_pass(kTurns));
  EXPECT_EQ(log.count("Waiting for Write Event ..."), 2) << log.text();
  worker->wake_for_stop();
  thread.join();
  platform::set_clock(nullptr);
  EXPECT_EQ(result, 0);
}

}  // namespace
