// Named events: auto-reset semantics on one thread (program time through the manual clock), a short
// real time-out, and the request and reply of the rate service with a real second process.
#include "platform/os/global_objects.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/os/clock.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/platform/global_objects_fixture.h"

namespace platform {
namespace {

using namespace global_objects_testing;

// Bounds a wait for the other process; only reached when it is broken.
constexpr Dword kChildBoundMs = 10000;

class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
};

// A script of steps on two handles of one event: S set, R reset, + a wait takes the signal,
// - a wait times out (program time through the manual clock).
struct EventCase {
  const char* label;
  const char* script;
};

const EventCase kEventCases[] = {
    {"created clear", "-"},
    {"one set, one signal", "S + -"},
    {"two sets are one signal", "S S + -"},
    {"reset drops a pending signal", "S R -"},
    {"reset of a clear event is harmless", "R R S + -"},
    {"set after a taken signal signals again", "S + S + -"},
    {"reset after two sets", "S S R - S + -"},
};

TEST(GlobalEvent, AutoResetSemanticsFollowTheScript) {
  testing_support::ScopedMachine machine;
  ManualClock manual(1000);
  ScopedClock scoped(&manual);
  for (const EventCase& c : kEventCases) {
    SCOPED_TRACE(c.label);
    Dword error = 0;
    auto owner = GlobalEvent::create(kRequestEvent, app_users_access(), &error);
    ASSERT_NE(owner, nullptr);
    auto client = GlobalEvent::open(kRequestEvent, kSharedMode, &error);
    ASSERT_NE(client, nullptr);
    bool on_owner = true;
    for (const char* step = c.script; *step != '\0'; ++step) {
      if (*step == ' ') continue;
      SCOPED_TRACE(*step);
      // Steps alternate between the handles: both are the same object.
      GlobalEvent& e = on_owner ? *owner : *client;
      on_owner = !on_owner;
      const uint64_t before = manual.now_ms();
      switch (*step) {
        case 'S': e.set(); break;
        case 'R': e.reset(); break;
        case '+':
          EXPECT_EQ(e.wait(500), kWaitObject0);
          EXPECT_EQ(manual.now_ms(), before);
          break;
        case '-':
          EXPECT_EQ(e.wait(500), kWaitTimeout);
          EXPECT_EQ(manual.now_ms(), before + 500);
          break;
      }
    }
  }
}

TEST(GlobalEvent, ShortRealTimeOut) {
  testing_support::ScopedMachine machine;
  constexpr Dword kShortMs = 30;
  Dword error = 0;
  auto event = GlobalEvent::create(kReplyEvent, app_users_access(), &error);
  ASSERT_NE(event, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->wait(kShortMs), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortMs));
  event->set();
  EXPECT_EQ(event->wait(kShortMs), kWaitObject0);
  EXPECT_EQ(event->wait(0), kWaitTimeout);
}

// The exchange of the rate service with a real second process: the child opens the objects the
// parent created, answers one request and reports what it saw.
TEST(GlobalObjects, RequestAndReplyWithAnotherProcess) {
  testing_support::ScopedMachine machine;
  Dword error = 0;
  auto mapping = GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error);
  auto request = GlobalEvent::create(kRequestEvent, app_users_access(), &error);
  auto reply = GlobalEvent::create(kReplyEvent, app_users_access(), &error);
  ASSERT_TRUE(mapping && request && reply);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Dword e = 0;
    auto m = GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &e);
    auto req = GlobalEvent::open(kRequestEvent, kSharedMode, &e);
    auto rep = GlobalEvent::open(kReplyEvent, kSharedMode, &e);
    if (!m || !req || !rep) ::_exit(2);
    if (req->wait(kChildBoundMs) != kWaitObject0) ::_exit(3);
    if (std::memcmp(m->data(), "ask", 3) != 0) ::_exit(4);
    std::memcpy(m->data(), "answer", 6);
    rep->set();
    ::_exit(0);
  }
  std::memcpy(mapping->data(), "ask", 3);
  request->set();
  EXPECT_EQ(reply->wait(kChildBoundMs), kWaitObject0);
  EXPECT_EQ(std::memcmp(mapping->data(), "answer", 6), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing is left pending for the next request.
  EXPECT_EQ(reply->wait(0), kWaitTimeout);
  EXPECT_EQ(request->wait(0), kWaitTimeout);
}

}  // namespace
}  // namespace platform
