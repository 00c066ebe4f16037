// The audio session: its event sinks, its state, and the stream's own state changes, which end
// the session when the device or the server goes.
#include <algorithm>

#include "platform/audio/pulse_audio_client.h"

namespace platform::audio {

// Duplicates are allowed: a sink registered twice is listed twice and so gets every event twice,
// and each unregister_session removes only one of those entries.
Hresult PulseAudioClient::register_session(SessionEvents* events) {
  if (events == nullptr) return kEPointer;
  LoopLock l(conn_->loop());
  session_events_.push_back(events);
  return kSOk;
}

Hresult PulseAudioClient::unregister_session(SessionEvents* events) {
  if (events == nullptr) return kEPointer;
  LoopLock l(conn_->loop());
  auto it = std::find(session_events_.begin(), session_events_.end(), events);
  if (it == session_events_.end()) return kENotFound;
  // The sink is erased before the connection is asked to wait for it, so the membership check that
  // post_session hands to call_registered no longer finds it.
  session_events_.erase(it);
  conn_->wait_not_in_call_locked(events);
  return kSOk;
}

Hresult PulseAudioClient::session_state(SessionState* state) {
  if (state == nullptr) return kEPointer;
  LoopLock l(conn_->loop());
  *state = started_ ? SessionState::Active : SessionState::Inactive;
  return kSOk;
}

// The item is queued on the connection and holds only a weak pointer, so a client destroyed before
// the item runs gets no calls. The sinks are copied under the loop lock, and each one is passed to
// call_registered together with a check that looks for it in the current list, so a sink
// unregistered after the copy can be skipped.
void PulseAudioClient::post_session(std::function<void(SessionEvents*)> call) {
  std::weak_ptr<PulseAudioClient> weak = weak_from_this();
  auto item = [weak, call = std::move(call)] {
    std::shared_ptr<PulseAudioClient> self = weak.lock();
    if (!self) return;
    std::vector<SessionEvents*> snapshot;
    {
      LoopLock l(self->conn_->loop());
      snapshot = self->session_events_;
    }
    for (SessionEvents* e : snapshot) {
      self->conn_->call_registered(
          e,
          [&] {
            const auto& v = self->session_events_;
            return std::find(v.begin(), v.end(), e) != v.end();
          },
          [&] { call(e); });
    }
  };
  conn_->post(std::move(item));
}

void PulseAudioClient::post_state(SessionState state) {
  post_session([state](SessionEvents* e) { e->OnStateChanged(state); });
}

// Before initialization the only job is to release ready_ once, on the first ready, failed or
// terminated state; ready_answered_ keeps a later state from releasing it again. After
// initialization only the first failure counts. A context that is still ready means only the
// stream was lost (DeviceRemoval); otherwise the server went away (ServerShutdown). signal_locked
// wakes any waiter so that it sees broken_.
void PulseAudioClient::on_state(pa_stream* s, void* userdata) {
  auto* self = static_cast<PulseAudioClient*>(userdata);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (!self->initialized_) {
    if (st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      if (!self->ready_answered_) {
        self->ready_answered_ = true;
        self->ready_.release();
      }
    }
    return;
  }
  if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) return;
  if (failed(self->broken_)) return;
  const bool server_up = pa_context_get_state(pa_stream_get_context(s)) == PA_CONTEXT_READY;
  self->broken_ = server_up ? kAudclntEDeviceInvalidated : kAudclntEServiceNotRunning;
  const DisconnectReason reason = server_up ? DisconnectReason::DeviceRemoval : DisconnectReason::ServerShutdown;
  self->signal_locked();
  // Posting from the loop thread: the dispatcher queue is guarded by the lock held here.
  std::weak_ptr<PulseAudioClient> weak = self->weak_from_this();
  // post_session queues its work through conn_->post, so from here, where the lock is already
  // held, the disconnect goes in with post_locked and calls post_session only once it runs.
  self->conn_->post_locked([weak, reason] {
    if (std::shared_ptr<PulseAudioClient> c = weak.lock()) {
      c->post_session([reason](SessionEvents* e) { e->OnSessionDisconnected(reason); });
    }
  });
}

}  // namespace platform::audio
