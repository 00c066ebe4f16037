/*
 * Moves the calling thread onto SCHED_FIFO and back: enter_realtime keeps the thread's earlier
 * policy and priority in the ticket, and leave_realtime restores them only when that ticket shows
 * a raise.
 */
#include "platform/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>

namespace platform {

RealtimeResult enter_realtime(RealtimeTicket& ticket, int priority) {
  // Reset first, so a failed call leaves a ticket that leave_realtime ignores.
  ticket = RealtimeTicket{};
  sched_param previous{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &previous) != 0) return RealtimeResult::Failed;
  sched_param wanted{};
  // Clamped to the SCHED_FIFO range, so a priority above its maximum is raised only to that
  // maximum.
  wanted.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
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
  pthread_setschedparam(pthread_self(), ticket.previous_policy, &previous);
  ticket.raised = false;
}

}  // namespace platform
