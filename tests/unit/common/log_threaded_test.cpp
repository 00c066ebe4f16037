/*
 * Checks that lines logged from many threads at once come out whole. Eight threads each write 200
 * lines, and each line ends in 100 copies of a letter unique to its thread. Every captured line
 * must match a single thread's pattern.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;

namespace {

TEST(LogLineThreads, LinesOfDifferentThreadsNeverMix) {
  testing_support::LogCapture cap(ZELTO_DBG_INFO);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        log_msg(ZELTO_DBG_WRN, "thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
    });
  }
  for (auto& th : threads) th.join();
  // The back-reference needs 100 identical letters in a row ('a' + t for threads 0 to 7 gives a to
  // h), so text from two threads inside one line fails the match.
  const std::regex whole(R"(\[.*\]  Norvex: thread (\d) line \d+ ([a-h])\2{99})");
  auto lines = cap.lines();
  // 8 × 200 = 1600 lines: none may be lost, split or merged.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
