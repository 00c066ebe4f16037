#pragma once
// The "Pro Audio" class of the playback-mode threads: the real-time policy while the scope lives,
// best effort. Without the privilege the thread runs on at normal priority, which counts as
// joined; the refusal is logged once per run.
#include "platform/os/realtime.h"

namespace zelto::media {

class ProAudioScope {
 public:
  // `who` names the thread in the one refusal line.
  explicit ProAudioScope(const char* who);
  ~ProAudioScope();
  ProAudioScope(const ProAudioScope&) = delete;
  ProAudioScope& operator=(const ProAudioScope&) = delete;
  bool joined() const { return joined_; }
  // The system error of a failed join.
  int error() const { return error_; }

 private:
  platform::RealtimeTicket ticket_;
  bool joined_ = false;
  int error_ = 0;
};

}  // namespace zelto::media
