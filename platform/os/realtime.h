#pragma once
// Real-time scheduling of the calling thread (the multimedia class scheduler's tasks on Windows),
// best effort: a thread that may not raise itself runs on at normal priority.
namespace platform {

enum class RealtimeResult {
  Raised,        // the thread runs under the real-time policy now
  NotPermitted,  // the process lacks the privilege: nothing changed, which is not a failure
  Failed,        // the system refused for another reason
};

// What to restore when the thread leaves the real-time class.
struct RealtimeTicket {
  bool raised = false;
  int previous_policy = 0;
  int previous_priority = 0;
};

// Priority of a thread that moves audio in fixed periods (1 lowest .. 99 highest of the policy).
inline constexpr int kRealtimeAudioPriority = 20;

// Puts the calling thread into the first-in first-out real-time policy at `priority` (clamped to
// the policy's range). The caller decides how to report NotPermitted (once per run is enough).
// Unless Raised, the thread's last error (get_last_error) holds the system's reason.
RealtimeResult enter_realtime(RealtimeTicket& ticket, int priority = kRealtimeAudioPriority);
// Gives the calling thread its previous policy back; nothing when the ticket was not raised. A
// refusal is left in the thread's last error.
void leave_realtime(RealtimeTicket& ticket);

}  // namespace platform
