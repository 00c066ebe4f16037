// Rendering: the application's frames go into the client's buffer; each engine tick hands one
// period of them to the server while the server has room for it.
#include <algorithm>
#include <cstring>

#include <pulse/rtclock.h>

#include "platform/audio/pulse_audio_client.h"
#include "platform/audio/stream_format.h"
#include "platform/os/fault.h"

namespace platform::audio {

Hresult PulseAudioClient::render_get_buffer(uint32_t frames, uint8_t** data) {
  if (data == nullptr) return kEPointer;
  if (take_fault("render_get_buffer")) return kInjectedFault;
  LoopLock l(conn_->loop());
  if (failed(broken_)) return broken_;
  if (buffer_out_) return kAudclntEOutOfOrder;
  if (frames > buffer_frames_ - ring_frames_) return kAudclntEBufferTooLarge;
  buffer_out_ = true;
  out_frames_ = frames;
  *data = staging_.data();
  return kSOk;
}

Hresult PulseAudioClient::render_release_buffer(uint32_t frames, uint32_t flags) {
  if (take_fault("render_release_buffer")) {
    // A release that failed gives the buffer back unwritten, so the stream goes on.
    LoopLock l(conn_->loop());
    buffer_out_ = false;
    return kInjectedFault;
  }
  LoopLock l(conn_->loop());
  if (!buffer_out_) return kAudclntEOutOfOrder;
  if (frames > out_frames_) return kAudclntEInvalidSize;
  buffer_out_ = false;
  if (failed(broken_)) return broken_;
  const bool silent = (flags & kBufferFlagsSilent) != 0;
  if (silent) fill_silence(staging_.data(), static_cast<size_t>(frames) * frame_bytes_, &spec_);
  // Appended behind the queued frames, wrapping round the ring.
  const size_t ring_bytes = ring_.size();
  size_t at = (ring_head_ + static_cast<size_t>(ring_frames_) * frame_bytes_) % ring_bytes;
  size_t left = static_cast<size_t>(frames) * frame_bytes_;
  const uint8_t* from = staging_.data();
  while (left > 0) {
    const size_t n = std::min(left, ring_bytes - at);
    std::memcpy(ring_.data() + at, from, n);
    from += n;
    left -= n;
    at = (at + n) % ring_bytes;
  }
  ring_frames_ += frames;
  const size_t released = static_cast<size_t>(frames) * frame_bytes_;
  ticks_.add(pa_rtclock_now(), TickStep::Release, ring_frames_, frames,
             spec_.format == PA_SAMPLE_S16LE ? peak_of_s16(staging_.data(), released) : 0);
  // A tick that waited for the client's frames may go now.
  run_ticks_locked();
  return kSOk;
}

PulseAudioClient::TickKind PulseAudioClient::render_tick_kind_locked() {
  // The server has room once it asks for anything: the period then goes whole, a little beyond
  // what it asked, as its own start threshold and the amounts it asks need not be whole periods.
  // The next tick waits until the server asks again, so the ticks still follow its clock.
  const size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<size_t>(-1) || writable < frame_bytes_) return TickKind::None;
  // The server has room but the client has no period queued (at the start, or it skipped its
  // turn): the engine's period passes all the same and its event tells the client there is room,
  // but the engine makes up no audio. The server plays silence of its own only if the client
  // stays away longer than the engine's buffer lasts.
  return ring_frames_ >= period_frames_ ? TickKind::Move : TickKind::Idle;
}

bool PulseAudioClient::send_period_locked() {
  const size_t period = static_cast<size_t>(period_frames_) * frame_bytes_;
  period_out_.resize(period);
  size_t done = 0;
  const size_t ring_bytes = ring_.size();
  size_t at = (ring_head_ + static_cast<size_t>(sent_frames_) * frame_bytes_) % ring_bytes;
  while (done < period) {
    const size_t chunk = std::min(period - done, ring_bytes - at);
    std::memcpy(period_out_.data() + done, ring_.data() + at, chunk);
    done += chunk;
    at = (at + chunk) % ring_bytes;
  }
  if (pa_stream_write(stream_, period_out_.data(), period, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
  sent_frames_ += period_frames_;
  return true;
}

bool PulseAudioClient::render_tick_locked() {
  // The period may have gone to the server already, ahead of its tick.
  if (sent_frames_ < period_frames_ && !send_period_locked()) return false;
  ring_head_ = (ring_head_ + static_cast<size_t>(period_frames_) * frame_bytes_) % ring_.size();
  ring_frames_ -= period_frames_;
  sent_frames_ -= period_frames_;
  return true;
}

void PulseAudioClient::send_ahead_locked() {
  // A server that asks for more than the ticks give it (it was late, or keeps more queued than a
  // period) gets the client's queued periods at once: they are the cushion against its next late
  // turn, and stay in the client's buffer (its padding) until their ticks pass. The events keep
  // their one-per-period spacing, so the client still fills one period per event.
  while (ring_frames_ >= sent_frames_ + period_frames_) {
    const size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1) || writable < frame_bytes_) return;
    if (!send_period_locked()) return;
  }
}

void PulseAudioClient::on_write(pa_stream*, size_t nbytes, void* userdata) {
  auto* self = static_cast<PulseAudioClient*>(userdata);
  self->ticks_.add(pa_rtclock_now(), TickStep::Request, self->ring_frames_, static_cast<uint32_t>(nbytes));
  self->run_ticks_locked();
}

void PulseAudioClient::on_started(pa_stream*, void* userdata) {
  auto* self = static_cast<PulseAudioClient*>(userdata);
  self->ticks_.add(pa_rtclock_now(), TickStep::Started, self->ring_frames_);
}

void PulseAudioClient::on_underflow(pa_stream*, void* userdata) {
  auto* self = static_cast<PulseAudioClient*>(userdata);
  if (self->started_) ++self->underflows_;
  self->ticks_.add(pa_rtclock_now(), TickStep::Underflow, self->ring_frames_);
}

}  // namespace platform::audio
