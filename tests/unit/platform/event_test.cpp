// Event semantics on one thread: reset modes, the named registry, wait_any precedence and
// time-outs. Races between threads are in event_threaded_test.cpp.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/event_names.h"
#include "platform/os/fault.h"
#include "platform/os/readable_fd.h"

namespace platform {
namespace {

// Installs a clock for one scope. The destructor puts the real clock back even when an ASSERT
// leaves the test early.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
};

// Polls once without blocking; true only if POLLIN is reported.
bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A script of steps: S set, R reset, + acquire succeeds, - acquire fails. After every step the
// descriptor must poll readable exactly while the event is signalled.
struct ResetCase {
  const char* label;
  ResetMode mode;
  bool initially_set;
  const char* script;
};

// Example: "S S + -" on auto-reset. Two sets leave one signal, the first acquire takes it and the
// second fails.
const ResetCase kResetCases[] = {
    {"auto starts clear", ResetMode::Auto, false, "- S + -"},
    {"auto starts set, one acquire only", ResetMode::Auto, true, "+ -"},
    {"auto set twice is one signal", ResetMode::Auto, false, "S S + -"},
    {"auto reset clears", ResetMode::Auto, false, "S R -"},
    {"manual stays set across acquires", ResetMode::Manual, true, "+ + R -"},
    {"manual set/reset are idempotent", ResetMode::Manual, false, "S S + R R - S +"},
};

TEST(Event, ResetModesFollowTheirScript) {
  for (const ResetCase& c : kResetCases) {
    SCOPED_TRACE(c.label);
    Event e = create_event(c.mode, c.initially_set);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode(), c.mode);
    std::istringstream steps(c.script);
    std::string step;
    while (steps >> step) {
      SCOPED_TRACE(step);
      if (step == "S") {
        e->set();
      } else if (step == "R") {
        e->reset();
      } else {
        EXPECT_EQ(e->try_acquire(), step == "+");
      }
      // After each step, the descriptor being readable must match is_set().
      EXPECT_EQ(fd_readable(e->wait_fd()), e->is_set());
    }
  }
}

TEST(Event, UnnamedEventsAreDistinctObjects) {
  // The last error starts as kErrorAlreadyExists, so success must reset it to kErrorSuccess.
  set_last_error(kErrorAlreadyExists);
  Event a = create_event(ResetMode::Manual, false);
  EXPECT_EQ(get_last_error(), kErrorSuccess);
  Event b = create_event(ResetMode::Manual, false);
  ASSERT_TRUE(a && b);
  // Events compare as handles; two unnamed creates give two objects.
  EXPECT_NE(a, b);
  a->set();
  EXPECT_FALSE(b->is_set());
  EXPECT_TRUE(a->name().empty());
}

TEST(EventNames, CreateOrOpenKeepsTheFirstCreatorsAttributesAndState) {
  EventNames names;
  Event first = names.create("evt-first-wins", ResetMode::Manual, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(get_last_error(), kErrorSuccess);

  // The second create returns the existing object with kErrorAlreadyExists and ignores its own
  // Auto/false arguments.
  Event second = names.create("evt-first-wins", ResetMode::Auto, false);
  EXPECT_EQ(get_last_error(), kErrorAlreadyExists);
  ASSERT_EQ(second, first);
  EXPECT_EQ(second->mode(), ResetMode::Manual);
  EXPECT_TRUE(second->is_set());
  EXPECT_EQ(second->name(), "evt-first-wins");

  Event opened = names.open("evt-first-wins");
  // A successful open sets the last error to kErrorSuccess.
  EXPECT_EQ(get_last_error(), kErrorSuccess);
  EXPECT_EQ(opened, first);
}

TEST(EventNames, NameIsFreeOnceTheLastHandleDrops) {
  EventNames names;
  Event a = names.create("evt-lifetime", ResetMode::Manual, true);
  Event b = names.open("evt-lifetime");
  ASSERT_TRUE(a && b);
  a.reset();
  // The registry keeps a name only while some handle holds its object. Dropping a leaves b alive.
  EXPECT_TRUE(names.open("evt-lifetime")) << "one handle still holds the object";
  b.reset();

  // Once the last handle is dropped, the name is gone and open fails with kErrorFileNotFound.
  EXPECT_FALSE(names.open("evt-lifetime"));
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);

  Event again = names.create("evt-lifetime", ResetMode::Auto, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(get_last_error(), kErrorSuccess) << "a new object, not the old one";
  EXPECT_EQ(again->mode(), ResetMode::Auto);
  EXPECT_FALSE(again->is_set());
}

TEST(EventNames, OpenOfAMissingNameFails) {
  EventNames names;
  set_last_error(kErrorSuccess);
  EXPECT_EQ(names.open("evt-never-created"), nullptr);
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
}

TEST(EventNames, InjectedCreateFaultFailsOnceForThatNameOnly) {
  EventNames names;
  clear_faults();
  // The fault is keyed by the event name; a name that merely starts the same is not affected.
  inject_fault("event_create:evt-fault");
  Event other = names.create("evt-fault-other", ResetMode::Auto, false);
  EXPECT_TRUE(other);
  // The injected fault fails this create with kErrorNotEnoughMemory; the next create of the same
  // name succeeds.
  EXPECT_EQ(names.create("evt-fault", ResetMode::Auto, false), nullptr);
  EXPECT_EQ(get_last_error(), kErrorNotEnoughMemory);
  EXPECT_TRUE(names.create("evt-fault", ResetMode::Auto, false));
  clear_faults();
}

// Each owner's names are its own: one program's events are not found through another's table.
TEST(EventNames, TablesDoNotShareNames) {
  EventNames one;
  EventNames other;
  Event a = one.create("evt-owned", ResetMode::Manual, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(other.open("evt-owned"), nullptr);
  // Creating the same name in the other table gives a new object with no kErrorAlreadyExists.
  Event b = other.create("evt-owned", ResetMode::Auto, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(get_last_error(), kErrorSuccess);
  EXPECT_NE(a, b);
  EXPECT_EQ(one.open("evt-owned"), a);
}

// Objects 0..2 with given modes, signalled or not; the wait must return the lowest signalled
// index and leave every other object as it was.
struct PrecedenceCase {
  const char* label;
  ResetMode modes[3];
  bool set[3];
  Dword expected;
  bool set_after[3];
};

// Short aliases that keep the table rows readable.
constexpr ResetMode A = ResetMode::Auto;
constexpr ResetMode M = ResetMode::Manual;

// Example: "all set" with three auto events. Index 0 wins and is consumed, while 1 and 2 keep
// their signal. In "manual first", index 0 wins but stays set, and auto index 1 is never acquired.
const PrecedenceCase kPrecedenceCases[] = {
    {"two auto: lower wins", {A, A, A}, {false, true, true}, 1, {false, false, true}},
    {"manual first stays set", {M, A, A}, {true, true, false}, 0, {true, true, false}},
    {"only the last is set", {A, M, A}, {false, false, true}, 2, {false, false, false}},
    {"all set: only index 0 consumed", {A, A, A}, {true, true, true}, 0, {false, true, true}},
};

// The two ways to wait on a list once with a zero time-out.
const struct {
  const char* label;
  // Both forms must give the same result for every precedence case.
  Dword (*wait)(std::span<Waitable* const> list);
} kWaysToWait[] = {
    {"wait_any", [](std::span<Waitable* const> list) { return wait_any(list, 0); }},
    {"WaitSet", [](std::span<Waitable* const> list) { return WaitSet(list).wait(0); }},
};

TEST(WaitAny, LowestSignalledIndexWinsAndOnlyItIsAcquired) {
  for (const auto& way : kWaysToWait) {
    SCOPED_TRACE(way.label);
    for (const PrecedenceCase& c : kPrecedenceCases) {
      SCOPED_TRACE(c.label);
      std::vector<Event> events;
      std::vector<Waitable*> list;
      for (int i = 0; i < 3; ++i) {
        events.push_back(create_event(c.modes[i], c.set[i]));
        list.push_back(events.back().get());
      }
      // A success is kWaitObject0 plus the winning index.
      EXPECT_EQ(way.wait(list), kWaitObject0 + c.expected);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]->is_set(), c.set_after[i]) << "object " << i;
    }
  }
}

TEST(WaitAny, InvalidListsFail) {
  std::vector<Waitable*> empty;
  // An empty list and a list holding null both fail with kWaitFailed.
  EXPECT_EQ(wait_any(empty, 0), kWaitFailed);
  Event e = create_event(ResetMode::Auto, true);
  std::vector<Waitable*> with_null = {e.get(), nullptr};
  EXPECT_EQ(wait_any(with_null, 0), kWaitFailed);
  EXPECT_TRUE(e->is_set()) << "a failed wait acquires nothing";
}

TEST(WaitAny, TimeOutUnderTheManualClockReturnsAtOnceAndAdvancesTime) {
  ManualClock manual(1000);
  ScopedClock installed(&manual);
  Event e = create_event(ResetMode::Auto, false);
  // Under ManualClock a time-out returns at once and advances time by the full wait, from 1000 to
  // 41000. A zero wait advances nothing.
  EXPECT_EQ(wait_one(*e, 40000), kWaitTimeout);
  EXPECT_EQ(manual.now_ms(), 41000u);
  EXPECT_EQ(wait_one(*e, 0), kWaitTimeout);
  EXPECT_EQ(manual.now_ms(), 41000u);
  e->set();
  EXPECT_EQ(wait_one(*e, 40000), kWaitObject0);
  EXPECT_EQ(manual.now_ms(), 41000u) << "a satisfied wait takes no time";
}

TEST(WaitAny, ZeroTimeOutOnTheRealClockPollsOnce) {
  Event e = create_event(ResetMode::Manual, false);
  // With zero, the real clock also checks once and does not block.
  EXPECT_EQ(wait_one(*e, 0), kWaitTimeout);
  e->set();
  EXPECT_EQ(wait_one(*e, 0), kWaitObject0);
}

// Counts what a wait asks of an event it stands for, to show which objects a wait touches. It
// says that it can be asked before a poll only when told to.
class CountingWaitable final : public Waitable {
 public:
  explicit CountingWaitable(Event e, bool without_polling = false)
      : event_(std::move(e)), without_polling_(without_polling) {}
  int wait_fd() const override { return event_->wait_fd(); }
  bool try_acquire() override {
    ++acquires;
    return event_->try_acquire();
  }
  bool acquires_without_polling() const override { return without_polling_; }
  int acquires = 0;

 private:
  Event event_;
  bool without_polling_;
};

TEST(WaitAny, OnlyObjectsThePollFoundReadyAreAskedToAcquire) {
  CountingWaitable idle(create_event(ResetMode::Auto, false));
  CountingWaitable ready(create_event(ResetMode::Auto, true));
  Waitable* list[] = {&idle, &ready};
  EXPECT_EQ(wait_any(list, 0), kWaitObject0 + 1);
  // Only objects the poll found ready are asked to acquire; idle never is.
  EXPECT_EQ(idle.acquires, 0) << "a descriptor that did not poll ready is not looked at";
  EXPECT_EQ(ready.acquires, 1);
  EXPECT_EQ(wait_any(list, 0), kWaitTimeout);
  // The second wait times out, and the acquire count stays at 1 from the first wait.
  EXPECT_EQ(idle.acquires + ready.acquires, 1) << "a wait that times out acquires nothing";
}

TEST(WaitAny, OnlyTheLeadingObjectsThatNeedNoPollAreAskedBeforeIt) {
  // clear needs no poll but is unset, so it is asked once and fails. polled, a set manual event at
  // index 1, then wins. behind is set but sits after index 1, so it is never asked.
  CountingWaitable clear(create_event(ResetMode::Auto, false), true);
  CountingWaitable polled(create_event(ResetMode::Manual, true));
  CountingWaitable behind(create_event(ResetMode::Auto, true), true);
  Waitable* list[] = {&clear, &polled, &behind};
  EXPECT_EQ(wait_any(list, 0), kWaitObject0 + 1) << "the signalled object behind it must not win";
  EXPECT_EQ(clear.acquires, 1);
  EXPECT_EQ(behind.acquires, 0);

  Event gate = create_event(ResetMode::Manual, true);
  Event stop = create_event(ResetMode::Manual, false);
  Waitable* at_gate[] = {stop.get(), gate.get()};
  // Both are events, so the wait is settled before blocking: stop is unset, and gate at index 1
  // wins and stays set because it is manual.
  EXPECT_EQ(wait_any(at_gate, kInfinite), kWaitObject0 + 1) << "events alone are decided before any poll";
  EXPECT_TRUE(gate->is_set());
}

TEST(WaitAny, AShutDownSocketWakesTheWait) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  // Signalled while readable, as a socket waited on beside events is.
  class Socket final : public Waitable {
   public:
    explicit Socket(int fd) : fd_(fd) {}
    int wait_fd() const override { return fd_; }
    // Readable means signalled, and acquire_ready records the revents the poll returned.
    bool try_acquire() override { return fd_readable(fd_); }
    bool acquire_ready(short revents) override {
      seen = revents;
      return true;
    }
    short seen = 0;

   private:
    int fd_;
  } socket(fds[0]);
  Event idle = create_event(ResetMode::Manual, false);
  Waitable* list[] = {idle.get(), &socket};
  EXPECT_EQ(wait_any(list, 0), kWaitTimeout);
  ::shutdown(fds[0], SHUT_RDWR);  // another thread's kick
  // shutdown makes the socket report end of stream, so even an infinite wait returns index 1.
  EXPECT_EQ(wait_any(list, kInfinite), kWaitObject0 + 1);
  EXPECT_NE(socket.seen & (POLLIN | POLLHUP), 0) << "the object decides from what the poll returned";
  ::close(fds[0]);
  ::close(fds[1]);
}

// One WaitSet is reused for many waits, and replace swaps the object in a slot.
TEST(WaitSet, WaitsManyTimesOnOneListAndSlotsCanBeReplaced) {
  ManualClock manual(0);
  ScopedClock installed(&manual);
  Event a = create_event(ResetMode::Auto, false);
  Event b = create_event(ResetMode::Manual, false);
  Event never = create_event(ResetMode::Manual, false);
  Waitable* list[] = {a.get(), b.get()};
  WaitSet waits(list);
  // Under the manual clock the 500 ms time-out advances time from 0 to 500.
  EXPECT_EQ(waits.wait(500), kWaitTimeout);
  EXPECT_EQ(manual.now_ms(), 500u) << "time-outs are program time, as wait_any's";
  a->set();
  EXPECT_EQ(waits.wait(500), kWaitObject0);
  EXPECT_EQ(waits.wait(500), kWaitTimeout) << "the auto-reset signal was consumed";
  b->set();
  EXPECT_EQ(waits.wait(500), kWaitObject0 + 1);
  EXPECT_EQ(waits.wait(500), kWaitObject0 + 1) << "the manual-reset signal stays";

  ASSERT_TRUE(waits.replace(1, never.get()));
  EXPECT_EQ(waits.wait(500), kWaitTimeout) << "the replaced object is no longer waited on";
  a->set();
  EXPECT_EQ(waits.wait(500), kWaitObject0);
  ASSERT_TRUE(waits.replace(1, b.get()));
  EXPECT_EQ(waits.wait(500), kWaitObject0 + 1);

  // The set has slots 0 and 1, so index 2 is refused, and so is a null object.
  EXPECT_FALSE(waits.replace(2, b.get())) << "out of range";
  EXPECT_FALSE(waits.replace(0, nullptr));
  // Slot 1 still holds b, a manual event that is set, so it wins.
  EXPECT_EQ(waits.wait(0), kWaitObject0 + 1) << "a refused replace changes nothing";
}

// A set with an auto-reset event takes its signals by edge: the event's descriptor is left as it
// is, and what the set was told of but did not take waits for the next wait.
TEST(WaitSet, AutoResetSignalsAreTakenByEdgeAndNoneIsLostOrSeenTwice) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ReadableFd socket(fds[0]);
  Event work = create_event(ResetMode::Auto, false);
  // The same event fills slots 1 and 2; a signal is reported once, at slot 1.
  Waitable* list[] = {&socket, work.get(), work.get()};
  WaitSet waits(list);
  const char byte = 1;
  char got = 0;

  work->set();
  EXPECT_EQ(waits.wait(0), kWaitObject0 + 1) << "the lower of the two slots of one object";
  // The set took the signal without reading the event's descriptor, which stays readable.
  EXPECT_TRUE(fd_readable(work->wait_fd())) << "taken without reading the descriptor";
  EXPECT_EQ(waits.wait(0), kWaitTimeout) << "and taken once";

  ASSERT_EQ(::send(fds[1], &byte, 1, 0), 1);
  work->set();
  // The socket at slot 0 wins over the event at slot 1.
  EXPECT_EQ(waits.wait(0), kWaitObject0) << "the readable socket before the event";
  // Reading the byte makes the socket unready, so the next wait reaches the event.
  ASSERT_EQ(::recv(fds[0], &got, 1, 0), 1);
  EXPECT_EQ(waits.wait(0), kWaitObject0 + 1) << "the event the set was told of is still there";
  EXPECT_EQ(waits.wait(0), kWaitTimeout);

  // The set already took that signal, so a level wait finds none.
  EXPECT_EQ(wait_one(*work, 0), kWaitTimeout) << "a level wait does not see a taken signal";
  EXPECT_FALSE(fd_readable(work->wait_fd())) << "and leaves the descriptor empty";
  work->set();
  EXPECT_EQ(wait_one(*work, 0), kWaitObject0);
  EXPECT_EQ(waits.wait(0), kWaitTimeout) << "a signal a level wait took is gone for the set too";
  work->set();
  // Setting and then resetting before the set waits leaves nothing to take.
  work->reset();
  EXPECT_EQ(waits.wait(0), kWaitTimeout) << "a reset signal is gone";
  work->set();
  EXPECT_EQ(waits.wait(0), kWaitObject0 + 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WaitSet, AnInvalidListFailsEveryWait) {
  Event e = create_event(ResetMode::Auto, true);
  // One more slot than kMaxWaitObjects makes the list invalid.
  std::vector<Waitable*> too_many(kMaxWaitObjects + 1, e.get());
  const struct {
    const char* label;
    std::vector<Waitable*> list;
    Dword error;
  } cases[] = {
      {"empty", {}, kErrorInvalidParameter},
      {"with null", {e.get(), nullptr}, kErrorInvalidHandle},
      {"too long", too_many, kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WaitSet waits(c.list);
    // The same error is given on every wait, not only the first.
    for (int i = 0; i < 2; ++i) {
      set_last_error(kErrorSuccess);
      EXPECT_EQ(waits.wait(0), kWaitFailed);
      EXPECT_EQ(get_last_error(), c.error);
    }
    // An invalid set also refuses replace.
    EXPECT_FALSE(waits.replace(0, e.get()));
  }
  EXPECT_TRUE(e->is_set()) << "a failed wait acquires nothing";
}

}  // namespace
}  // namespace platform
