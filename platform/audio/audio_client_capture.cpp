// Capturing: the stream's read callback cuts what the server sends into whole device periods for
// the engine, whose ticks put them into the client's buffer one at a time, for the application to
// take one at a time.
#include <cstring>

#include "platform/audio/pulse_audio_client.h"
#include "platform/audio/stream_format.h"
#include "platform/os/fault.h"

namespace platform::audio {

Hresult PulseAudioClient::capture_get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags) {
  if (data == nullptr || frames == nullptr || flags == nullptr) return kEPointer;
  if (take_fault("capture_get_buffer")) return kInjectedFault;
  LoopLock l(conn_->loop());
  if (failed(broken_)) return broken_;
  if (buffer_out_) return kAudclntEOutOfOrder;
  if (packets_.empty()) {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    return kAudclntSBufferEmpty;
  }
  buffer_out_ = true;
  *data = packets_.front().data.data();
  *frames = period_frames_;
  *flags = packets_.front().flags;
  return kSOk;
}

Hresult PulseAudioClient::capture_release_buffer(uint32_t frames) {
  LoopLock l(conn_->loop());
  if (!buffer_out_) return kAudclntEOutOfOrder;
  if (frames != 0 && frames != period_frames_) return kAudclntEInvalidSize;
  buffer_out_ = false;
  if (frames != 0) recycle_front_locked();
  return failed(broken_) ? broken_ : kSOk;
}

Hresult PulseAudioClient::capture_next_packet_size(uint32_t* frames) {
  if (frames == nullptr) return kEPointer;
  LoopLock l(conn_->loop());
  if (failed(broken_)) return broken_;
  *frames = packets_.empty() ? 0 : period_frames_;
  return kSOk;
}

void PulseAudioClient::on_read(pa_stream* s, size_t, void* userdata) {
  auto* self = static_cast<PulseAudioClient*>(userdata);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    const size_t old = self->partial_.size();
    self->partial_.resize(old + n);
    // A hole in the stream reads as silence.
    if (data != nullptr) std::memcpy(self->partial_.data() + old, data, n);
    else fill_silence(self->partial_.data() + old, n, &self->spec_);
    pa_stream_drop(s);
    self->cut_packets_locked();
  }
  self->run_ticks_locked();
}

void PulseAudioClient::cut_packets_locked() {
  const size_t packet_bytes = static_cast<size_t>(period_frames_) * frame_bytes_;
  size_t used = 0;
  while (partial_.size() - used >= packet_bytes) {
    Packet p;
    if (!spare_.empty()) {
      p.data = std::move(spare_.back());
      spare_.pop_back();
    }
    p.data.assign(partial_.begin() + static_cast<std::ptrdiff_t>(used),
                  partial_.begin() + static_cast<std::ptrdiff_t>(used + packet_bytes));
    engine_packets_.push_back(std::move(p));
    used += packet_bytes;
  }
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
}

bool PulseAudioClient::capture_tick_locked() {
  if (packets_.size() >= max_packets_) {
    // The client's buffer is full: the client has not read for a whole buffer, and as in the
    // engine the oldest packet not in its hands goes, the gap marked on the packet after it.
    const size_t victim = buffer_out_ ? 1 : 0;
    if (victim < packets_.size()) {
      spare_.push_back(std::move(packets_[victim].data));
      packets_.erase(packets_.begin() + static_cast<std::ptrdiff_t>(victim));
      if (victim < packets_.size()) packets_[victim].flags |= kBufferFlagsDataDiscontinuity;
      else discontinuity_ = true;
    }
  }
  Packet p = std::move(engine_packets_.front());
  engine_packets_.pop_front();
  p.flags = discontinuity_ ? kBufferFlagsDataDiscontinuity : 0;
  discontinuity_ = false;
  packets_.push_back(std::move(p));
  return true;
}

void PulseAudioClient::recycle_front_locked() {
  spare_.push_back(std::move(packets_.front().data));
  packets_.pop_front();
}

}  // namespace platform::audio
