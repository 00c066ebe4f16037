// Rendering: the application's frames go through a ring to the stream's write callback.
#include <algorithm>
#include <cstring>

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
  return kSOk;
}

void PulseAudioClient::on_write(pa_stream* s, size_t nbytes, void* userdata) {
  auto* self = static_cast<PulseAudioClient*>(userdata);
  const size_t frame = self->frame_bytes_;
  while (nbytes >= frame) {
    void* buf = nullptr;
    size_t n = nbytes;
    if (pa_stream_begin_write(s, &buf, &n) < 0 || buf == nullptr) return;
    n = std::min(n, nbytes) / frame * frame;
    if (n == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    auto* to = static_cast<uint8_t*>(buf);
    // The application's frames go to the server in whole device periods, as an engine takes
    // them: a server that converts the rate asks for odd amounts, and frames freed in odd
    // amounts would make a client that fills every free frame pad each period with silence.
    const size_t period = self->period_frames_;
    size_t queued = std::min(n / frame, static_cast<size_t>(self->ring_frames_)) / period * period * frame;
    if (queued != 0) n = queued;
    self->ring_frames_ -= static_cast<uint32_t>(queued / frame);
    size_t done = 0;
    const size_t ring_bytes = self->ring_.size();
    while (done < queued) {
      const size_t chunk = std::min(queued - done, ring_bytes - self->ring_head_);
      std::memcpy(to + done, self->ring_.data() + self->ring_head_, chunk);
      done += chunk;
      self->ring_head_ = (self->ring_head_ + chunk) % ring_bytes;
    }
    // Not a whole period queued by the application: the device plays silence and keeps its time.
    if (done < n) fill_silence(to + done, n - done, &self->spec_);
    if (pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    nbytes -= n;
    // What the server asked beyond the whole periods waits for the application's next ones;
    // silence goes in only while the application has queued nothing.
    if (queued != 0) break;
  }
  self->signal_locked();
}

}  // namespace platform::audio
