// A fault count shared by racing threads is used up exactly once per failure.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/fault.h"

namespace platform {
namespace {

TEST(FaultThreaded, ConcurrentChecksTakeExactlyTheInjectedCount) {
  constexpr int kThreads = 8;
  constexpr int kChecksPerThread = 200;
  constexpr int kInjected = 137;
  clear_faults();
  inject_fault("raced", kInjected);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kChecksPerThread; ++k) {
        if (take_fault("raced")) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), kInjected);
  clear_faults();
}

}  // namespace
}  // namespace platform
