#include "platform/os/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/win_types.h"

namespace platform {

namespace {

// The pthread scheduling calls return their error and leave errno alone: a caller reading the
// thread's last error after a refusal would otherwise see whatever failed before.
int recorded(int rc) {
  if (rc != 0) set_last_error(error_from_errno(rc));
  return rc;
}

}  // namespace

RealtimeResult enter_realtime(RealtimeTicket& ticket, int priority) {
  ticket = RealtimeTicket{};
  sched_param previous{};
  int policy = 0;
  if (recorded(pthread_getschedparam(pthread_self(), &policy, &previous)) != 0) return RealtimeResult::Failed;
  sched_param wanted{};
  wanted.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  const int rc = recorded(pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted));
  if (rc == EPERM) return RealtimeResult::NotPermitted;
  if (rc != 0) return RealtimeResult::Failed;
  ticket.raised = true;
  ticket.previous_policy = policy;
  ticket.previous_priority = previous.sched_priority;
  return RealtimeResult::Raised;
}

void leave_realtime(RealtimeTicket& ticket) {
  if (!ticket.raised) return;
  sched_param previous{};
  previous.sched_priority = ticket.previous_priority;
  recorded(pthread_setschedparam(pthread_self(), ticket.previous_policy, &previous));
  ticket.raised = false;
}

}  // namespace platform
