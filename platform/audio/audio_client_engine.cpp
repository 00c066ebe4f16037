// The engine's ticks: one device period moved between the client's buffer and the server per tick,
// one buffer event per tick, ticks spaced by nearly a period. A server whose own period is longer
// than the device period moves several periods at a time; the spacing spreads them out again, so
// the client that takes or gives one period per event (as shared-mode clients do) keeps up with
// the stream instead of padding or losing the rest.
#include <pulse/rtclock.h>

#include "platform/audio/pulse_audio_client.h"
#include "platform/audio/stream_format.h"

namespace platform::audio {

namespace {

// Ticks are at least this share of a period apart: close enough to a period that a burst of
// periods from the server comes out one per event, short enough that ticks keep up with a device
// clock running a little fast and catch up after a late one.
constexpr pa_usec_t kTickSpacingPercent = 90;
constexpr pa_usec_t kPercent = 100;
constexpr pa_usec_t kUsecPerHns = 10;  // pa_usec_t is microseconds, REFERENCE_TIME 100 ns

}  // namespace

void PulseAudioClient::read_server_buffer_locked() {
  const pa_buffer_attr* attr = stream_ != nullptr ? pa_stream_get_buffer_attr(stream_) : nullptr;
  const uint32_t bytes = attr == nullptr ? 0 : flow_ == DataFlow::Render ? attr->tlength : attr->fragsize;
  server_frames_ = bytes == 0 || frame_bytes_ == 0 ? engine_frames_ : bytes / frame_bytes_;
  period_usec_ = static_cast<pa_usec_t>(hns_of(spec_.rate, period_frames_)) / kUsecPerHns;
  tick_spacing_usec_ = period_usec_ * kTickSpacingPercent / kPercent;
}

void PulseAudioClient::on_buffer_attr(pa_stream*, void* userdata) {
  static_cast<PulseAudioClient*>(userdata)->read_server_buffer_locked();
}

void PulseAudioClient::run_ticks_locked() {
  if (!started_ || failed(broken_) || stream_ == nullptr) return;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  run_due_ticks_locked();
  if (flow_ == DataFlow::Render) send_ahead_locked();
}

void PulseAudioClient::run_due_ticks_locked() {
  for (;;) {
    const TickKind kind = flow_ == DataFlow::Render ? render_tick_kind_locked() : capture_tick_kind_locked();
    if (kind == TickKind::None) return;
    const pa_usec_t now = pa_rtclock_now();
    // A tick that only passes comes a whole period after the last: the device's period.
    const pa_usec_t spacing = kind == TickKind::Idle ? period_usec_ : tick_spacing_usec_;
    if (ticked_ && now < last_tick_usec_ + spacing) {
      arm_tick_timer_locked(last_tick_usec_ + spacing);
      return;
    }
    last_tick_usec_ = now;
    ticked_ = true;
    if (kind == TickKind::Idle) {
      ticks_.add(now, TickStep::Idle, ring_frames_);
      signal_locked();
      arm_tick_timer_locked(now + period_usec_);
      return;
    }
    const bool moved = flow_ == DataFlow::Render ? render_tick_locked() : capture_tick_locked();
    if (!moved) return;
    if (flow_ == DataFlow::Render) ticks_.add(now, TickStep::Move, ring_frames_, sent_frames_);
    ++periods_moved_;
    signal_locked();
  }
}

void PulseAudioClient::arm_tick_timer_locked(pa_usec_t at) {
  pa_context* ctx = conn_->context();
  if (tick_timer_ == nullptr) tick_timer_ = pa_context_rttime_new(ctx, at, on_tick_timer, this);
  else pa_context_rttime_restart(ctx, tick_timer_, at);
}

void PulseAudioClient::on_tick_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  static_cast<PulseAudioClient*>(userdata)->run_ticks_locked();
}

void PulseAudioClient::free_tick_timer_locked() {
  if (tick_timer_ == nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->loop());
  api->time_free(tick_timer_);
  tick_timer_ = nullptr;
}

}  // namespace platform::audio
