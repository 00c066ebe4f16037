// Best-effort real-time scheduling: raised and given back, or left alone without the privilege.
#include "platform/os/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/win_types.h"

namespace platform {
namespace {

struct Policy {
  int policy = -1;
  int priority = -1;
};

Policy current() {
  Policy p;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &p.policy, &param);
  p.priority = param.sched_priority;
  return p;
}

TEST(Realtime, EnterRaisesOrChangesNothingAndLeaveRestores) {
  // On a thread of its own, so that the test runner's thread is never raised.
  std::thread([] {
    const Policy before = current();
    RealtimeTicket ticket;
    const RealtimeResult r = enter_realtime(ticket, kRealtimeAudioPriority);
    ASSERT_NE(r, RealtimeResult::Failed);
    if (r == RealtimeResult::Raised) {
      EXPECT_TRUE(ticket.raised);
      EXPECT_EQ(current().policy, SCHED_FIFO);
      EXPECT_EQ(current().priority, kRealtimeAudioPriority);
    } else {
      EXPECT_FALSE(ticket.raised);
      EXPECT_EQ(current().policy, before.policy);
    }
    leave_realtime(ticket);
    EXPECT_FALSE(ticket.raised);
    EXPECT_EQ(current().policy, before.policy);
    EXPECT_EQ(current().priority, before.priority);
    leave_realtime(ticket);  // a second leave changes nothing
    EXPECT_EQ(current().policy, before.policy);
  }).join();
}

TEST(Realtime, APriorityOutsideThePolicysRangeIsClamped) {
  std::thread([] {
    RealtimeTicket ticket;
    if (enter_realtime(ticket, 1000) == RealtimeResult::Raised) {
      EXPECT_EQ(current().priority, sched_get_priority_max(SCHED_FIFO));
    }
    leave_realtime(ticket);
  }).join();
}

// Stands for an error left behind by an unrelated earlier call.
constexpr Dword kStaleError = kErrorFileNotFound;

TEST(Realtime, ARefusedEnterLeavesItsOwnReasonAsTheLastError) {
  std::thread([] {
    set_last_error(kStaleError);
    RealtimeTicket ticket;
    const RealtimeResult r = enter_realtime(ticket);
    if (r == RealtimeResult::NotPermitted) {
      EXPECT_EQ(get_last_error(), kErrorAccessDenied);
    } else if (r == RealtimeResult::Failed) {
      EXPECT_NE(get_last_error(), kStaleError);
    }
    leave_realtime(ticket);
  }).join();
}

TEST(Realtime, ARefusedLeaveLeavesItsOwnReasonAsTheLastError) {
  std::thread([] {
    const Policy before = current();
    // A policy no system knows: refused as invalid whatever the privileges.
    RealtimeTicket ticket;
    ticket.raised = true;
    ticket.previous_policy = -1;
    set_last_error(kStaleError);
    leave_realtime(ticket);
    EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
    EXPECT_FALSE(ticket.raised);
    EXPECT_EQ(current().policy, before.policy);
  }).join();
}

}  // namespace
}  // namespace platform
