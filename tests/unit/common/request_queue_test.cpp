// The soft device's request lists: first in, first out across the ring's turn and its growth, an
// erase from the middle that keeps the order, and storage kept while the list's depth is steady.
#include "common/request_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

using namespace zelto::common;

namespace {

std::vector<int> contents(const RequestQueue<int>& q) { return std::vector<int>(q.begin(), q.end()); }

// Against std::deque as the reference, through turns of the ring and growth beyond its first size.
TEST(RequestQueue, KeepsTheOrderOfADequeThroughTurnsAndGrowth) {
  struct Case {
    const char* name;
    std::size_t depth;   // requests waiting at once
    std::size_t rounds;  // push-then-pop rounds at that depth
  };
  const std::size_t initial = RequestQueue<int>::kInitialSlots;
  const Case cases[] = {
      {"one at a time", 1, 500},
      {"just below the first size", initial - 1, 300},
      {"exactly the first size", initial, 300},
      {"past the first size: grows while wrapped", initial + 7, 300},
      {"several times the first size", initial * 5 + 3, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestQueue<int> q;
    std::deque<int> ref;
    int next = 0;
    // Start off the ring's first slot, so that growth happens with the contents wrapped.
    for (int i = 0; i < 5; ++i) {
      q.push_back(next);
      q.pop_front();
      ++next;
    }
    for (std::size_t i = 0; i < c.depth; ++i) {
      q.push_back(next);
      ref.push_back(next++);
    }
    for (std::size_t r = 0; r < c.rounds; ++r) {
      ASSERT_EQ(q.front(), ref.front()) << r;
      ASSERT_EQ(q.back(), ref.back()) << r;
      q.pop_front();
      ref.pop_front();
      q.push_back(next);
      ref.push_back(next++);
    }
    EXPECT_EQ(q.size(), ref.size());
    EXPECT_EQ(contents(q), std::vector<int>(ref.begin(), ref.end()));
  }
}

// A steady depth never asks for storage again: the capacity reached is the capacity kept.
TEST(RequestQueue, SteadyDepthKeepsItsStorage) {
  RequestQueue<int> q;
  const std::size_t first = q.capacity();
  for (int i = 0; i < 10000; ++i) {
    q.push_back(i);
    q.push_back(i);
    q.pop_front();
    q.pop_front();
  }
  EXPECT_EQ(q.capacity(), first);
  for (std::size_t i = 0; i <= first; ++i) q.push_back(static_cast<int>(i));
  const std::size_t grown = q.capacity();
  EXPECT_GT(grown, first);
  q.clear();
  EXPECT_TRUE(q.empty());
  for (int i = 0; i < 10000; ++i) {
    q.push_back(i);
    q.pop_front();
  }
  EXPECT_EQ(q.capacity(), grown) << "clear keeps the storage";
}

// The interrupt list hands over a request from its middle; the rest keep their order, also when
// the contents wrap around the end of the ring.
TEST(RequestQueue, EraseFromAnyPlaceKeepsTheRestInOrder) {
  for (std::size_t offset : {std::size_t{0}, RequestQueue<int>::kInitialSlots - 2}) {
    for (int victim : {0, 2, 4}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", erase " + std::to_string(victim));
      RequestQueue<int> q;
      for (std::size_t i = 0; i < offset; ++i) {
        q.push_back(-1);
        q.pop_front();
      }
      for (int v = 0; v < 5; ++v) q.push_back(v);
      auto it = std::find(q.begin(), q.end(), victim);
      ASSERT_NE(it, q.end());
      auto after = q.erase(it);
      std::vector<int> expected{0, 1, 2, 3, 4};
      expected.erase(expected.begin() + victim);
      EXPECT_EQ(contents(q), expected);
      if (victim < 4) {
        EXPECT_EQ(*after, victim + 1);
      } else {
        EXPECT_EQ(after, q.end());
      }
      q.push_back(9);
      EXPECT_EQ(q.back(), 9);
      EXPECT_EQ(q.size(), 5u);
    }
  }
}

}  // namespace
