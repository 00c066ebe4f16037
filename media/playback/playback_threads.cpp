// What the playback-mode audio threads share.
#include <atomic>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/playback/playback_pro_audio.h"
#include "platform/os/win_types.h"

namespace zelto::media {

namespace {
// Shared by every ProAudioScope in the process: exchange hands back the old value, so only the
// first refusal, from whichever thread gets there first, writes the line.
std::atomic<bool> refusal_logged{false};
}  // namespace

ProAudioScope::ProAudioScope(const char* who) {
  switch (platform::enter_realtime(ticket_)) {
    case platform::RealtimeResult::Raised:
      joined_ = true;
      break;
    case platform::RealtimeResult::NotPermitted:
      // A refusal still counts as joined, so the caller carries on at normal priority.
      joined_ = true;
      if (!refusal_logged.exchange(true)) {
        log_msg(ZELTO_DBG_WRN, "%s: audio threads run without real-time priority (not permitted)\n", who);
      }
      break;
    // Only this case leaves joined_ false; the error is read at once, before another call can
    // change it.
    case platform::RealtimeResult::Failed:
      error_ = static_cast<int>(platform::get_last_error());
      break;
  }
}

ProAudioScope::~ProAudioScope() { platform::leave_realtime(ticket_); }

}  // namespace zelto::media
