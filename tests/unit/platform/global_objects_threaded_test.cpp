// Named shared objects under concurrent use: the request/reply exchange between an owner and an
// opener on threads of their own, setters racing, and sleeping waiters each taking one signal.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/global_objects.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

// The owner creates, and the opener later opens, each object under one of these names, so both
// sides of a test reach the same object through handles of their own.
constexpr const char* kMappingName = "Global\\ZeltoSharedMemory";
constexpr const char* kRequestEvent = "Global\\CORVALA_ZELTO_WRITE_EVENT";
constexpr const char* kReplyEvent = "Global\\CORVALA_ZELTO_READ_EVENT";
// Only the first eight bytes are used: bytes 0 to 3 carry the request value and bytes 4 to 7 carry
// the reply.
constexpr std::size_t kMappingSize = 1024;
constexpr unsigned kSharedMode = 0660;
// Only reached when a signal is lost.
constexpr Dword kBoundMs = 10000;
constexpr int kRounds = 500;
// Eight setters each calling set 200 times make 1600 sets that must still leave a single signal.
constexpr int kSetters = 8;
constexpr int kSetsEach = 200;
constexpr int kSleepers = 4;

// The server thread waits for the request, reads the value at offset 0, writes value + 1 at offset
// 4 and sets the reply. The main thread writes i, sets the request and waits for the reply, so
// every round must read back i + 1. A reply that is stale, doubled or lost shows up as a wrong
// answer or a timeout.
TEST(GlobalObjectsThreaded, EveryRequestGetsItsOwnReply) {
  testing_support::ScopedMachine machine;
  Dword error = 0;
  auto mapping = GlobalMapping::create(kMappingName, kMappingSize, GlobalAccess{}, &error);
  auto request = GlobalEvent::create(kRequestEvent, GlobalAccess{}, &error);
  auto reply = GlobalEvent::create(kReplyEvent, GlobalAccess{}, &error);
  ASSERT_TRUE(mapping && request && reply);

  std::atomic<int> server_failures{0};
  std::thread server([&] {
    for (int i = 0; i < kRounds; ++i) {
      // On a timeout or any other wait result the server counts a failure and stops, and the main
      // thread's next reply wait then times out as well.
      if (request->wait(kBoundMs) != kWaitObject0) {
        server_failures.fetch_add(1);
        return;
      }
      uint32_t value = 0;
      std::memcpy(&value, mapping->data(), sizeof value);
      value += 1;
      std::memcpy(mapping->data() + sizeof value, &value, sizeof value);
      reply->set();
    }
  });

  auto view = GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error);
  auto req = GlobalEvent::open(kRequestEvent, kSharedMode, &error);
  auto rep = GlobalEvent::open(kReplyEvent, kSharedMode, &error);
  ASSERT_TRUE(view && req && rep);
  for (uint32_t i = 0; i < static_cast<uint32_t>(kRounds); ++i) {
    std::memcpy(view->data(), &i, sizeof i);
    req->set();
    // The round number is streamed out, so a failure shows which exchange lost its signal.
    ASSERT_EQ(rep->wait(kBoundMs), kWaitObject0) << i;
    uint32_t answer = 0;
    std::memcpy(&answer, view->data() + sizeof answer, sizeof answer);
    ASSERT_EQ(answer, i + 1);
  }
  server.join();
  EXPECT_EQ(server_failures.load(), 0);
  // Each reply set was taken by exactly one wait, so a zero-millisecond wait must now find nothing
  // pending.
  EXPECT_EQ(rep->wait(0), kWaitTimeout);
}

TEST(GlobalObjectsThreaded, RacingSettersMakeOneSignal) {
  testing_support::ScopedMachine machine;
  Dword error = 0;
  auto event = GlobalEvent::create(kRequestEvent, GlobalAccess{}, &error);
  ASSERT_NE(event, nullptr);
  std::vector<std::unique_ptr<GlobalEvent>> handles;
  // Every setter gets a handle of its own opened by name, so the race runs across separate handles
  // on one event.
  for (int i = 0; i < kSetters; ++i) handles.push_back(GlobalEvent::open(kRequestEvent, 0660, &error));
  std::vector<std::thread> setters;
  for (int i = 0; i < kSetters; ++i) {
    setters.emplace_back([&, i] {
      for (int n = 0; n < kSetsEach; ++n) handles[i]->set();
    });
  }
  for (std::thread& t : setters) t.join();
  // However many sets raced, the first zero-millisecond wait takes the one signal and the second
  // finds none.
  EXPECT_EQ(event->wait(0), kWaitObject0);
  EXPECT_EQ(event->wait(0), kWaitTimeout);
}

TEST(GlobalObjectsThreaded, EachSetWakesOneSleeper) {
  testing_support::ScopedMachine machine;
  Dword error = 0;
  auto event = GlobalEvent::create(kReplyEvent, GlobalAccess{}, &error);
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      auto handle = GlobalEvent::open(kReplyEvent, 0660, nullptr);
      // A failed open is counted the same way as a wait that times out, so the loop below still
      // moves on.
      if (!handle || handle->wait(kBoundMs) != kWaitObject0) {
        failed.fetch_add(1);
        return;
      }
      woken.fetch_add(1);
    });
  }
  // Sets are made one at a time: before the next set, the main thread spins until the i-th sleeper
  // has woken or failed. Without this, two sets could land on an event that is still signaled and
  // merge into one, leaving a sleeper to time out.
  for (int i = 1; i <= kSleepers; ++i) {
    event->set();
    while (woken.load() + failed.load() < i) std::this_thread::yield();
  }
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), kSleepers);
  EXPECT_EQ(failed.load(), 0);
  // The four sleepers took all four signals, so none is left.
  EXPECT_EQ(event->wait(0), kWaitTimeout);
}

}  // namespace
}  // namespace platform
