// Fault injection: counts, "always", clearing, and the initial faults from the environment.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/os/fault.h"

namespace platform {
namespace {

int failures_in(const char* point, int checks) {
  int n = 0;
  for (int i = 0; i < checks; ++i) n += take_fault(point) ? 1 : 0;
  return n;
}

constexpr int kChecks = 10;

struct CountCase {
  int injected;
  int expected_failures;  // out of kChecks
};

const CountCase kCountCases[] = {{1, 1}, {3, 3}, {-1, kChecks}, {0, 0}};

TEST(Fault, InjectedCountIsUsedUpCheckByCheck) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(c.injected);
    clear_faults();
    inject_fault("point:a", c.injected);
    EXPECT_EQ(failures_in("point:b", kChecks), 0) << "points are independent";
    EXPECT_EQ(failures_in("point:a", kChecks), c.expected_failures);
  }
  clear_faults();
}

TEST(Fault, ReinjectingReplacesTheCountAndClearRemovesAll) {
  clear_faults();
  inject_fault("p", -1);
  inject_fault("p", 2);
  EXPECT_EQ(failures_in("p", kChecks), 2);
  inject_fault("p", -1);
  inject_fault("q", 5);
  clear_faults();
  EXPECT_FALSE(take_fault("p"));
  EXPECT_FALSE(take_fault("q"));
}

// The environment is read once per process, so the check runs in a fresh one. The points carry
// ':' themselves; only a numeric or "*" last segment is a count.
TEST(FaultDeathTest, InitialFaultsComeFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("ZELTO_FAULTS", " once , thrice:3,always:*,thread_start:net, zero:0,,", 1);
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "once=%d thrice=%d always=%d thread_start:net=%d zero=%d\n", failures_in("once", kChecks),
                     failures_in("thrice", kChecks), failures_in("always", kChecks),
                     failures_in("thread_start:net", kChecks), failures_in("zero", kChecks));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "once=1 thrice=3 always=10 thread_start:net=1 zero=0");
  EXPECT_EXIT(
      {
        clear_faults();
        std::fprintf(stderr, "after clear=%d\n", failures_in("always", kChecks));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "after clear=0");
  unsetenv("ZELTO_FAULTS");
}

}  // namespace
}  // namespace platform
