/*
 * Implements AudioClient on a PulseAudio stream for one endpoint and data flow. initialize creates
 * a corked stream, connects it and waits for the server's answer; only then does it size the
 * render ring or the capture packet limit. start and stop uncork and cork the stream, and reset
 * drops queued frames on both ends. Stream state is read and changed under a LoopLock on the
 * connection's loop. The render, capture and session objects handed out each hold a shared_ptr to
 * the client and forward every call to it, so the client outlives them.
 */
#include "platform/audio/pulse_audio_client.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <pulse/rtclock.h>

#include "platform/audio/endpoint_store.h"
#include "platform/audio/stream_figures.h"
#include "platform/audio/stream_format.h"
#include "platform/os/fault.h"

namespace platform::audio {

namespace {

// Ten and three milliseconds in 100-ns units; get_device_period reports these fixed figures
// whatever the device.
constexpr int64_t kDefaultPeriodHns = 10 * kHundredNsPerMs;
constexpr int64_t kMinimumPeriodHns = 3 * kHundredNsPerMs;
// The buffer holds at least this many device periods.
constexpr uint32_t kMinPeriodsPerBuffer = 2;
constexpr const char* kRenderStreamName = "render";
constexpr const char* kCaptureStreamName = "capture";

// What initialize returns when its fault point fires; set_initialize_fault_result changes it.
std::atomic<Hresult> initialize_fault_result{kAudclntEUnsupportedFormat};

// The result of a stream that could not be made ready.
Hresult create_failure(pa_context* ctx) {
  // A context that is not ready means the server is gone, whatever errno says; otherwise known
  // errnos map to specific results and any other to a generic endpoint failure.
  if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return kAudclntEServiceNotRunning;
  switch (pa_context_errno(ctx)) {
    case PA_ERR_NOENTITY:
      return kAudclntEDeviceInvalidated;
    case PA_ERR_CONNECTIONTERMINATED:
      return kAudclntEServiceNotRunning;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
      return kAudclntEUnsupportedFormat;
    default:
      return kAudclntEEndpointCreateFailed;
  }
}

class PulseRenderClient final : public RenderClient {
 public:
  explicit PulseRenderClient(std::shared_ptr<PulseAudioClient> c) : client_(std::move(c)) {}
  Hresult get_buffer(uint32_t frames, uint8_t** data) override;
  Hresult release_buffer(uint32_t frames, uint32_t flags) override;

 private:
  std::shared_ptr<PulseAudioClient> client_;
};

class PulseCaptureClient final : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseAudioClient> c) : client_(std::move(c)) {}
  Hresult get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags) override;
  Hresult release_buffer(uint32_t frames) override;
  Hresult get_next_packet_size(uint32_t* frames) override;

 private:
  std::shared_ptr<PulseAudioClient> client_;
};

class PulseSessionControl final : public SessionControl {
 public:
  explicit PulseSessionControl(std::shared_ptr<PulseAudioClient> c) : client_(std::move(c)) {}
  Hresult register_audio_session_notification(SessionEvents* events) override;
  Hresult unregister_audio_session_notification(SessionEvents* events) override;
  Hresult get_state(SessionState* state) override;

 private:
  std::shared_ptr<PulseAudioClient> client_;
};

}  // namespace

PulseAudioClient::PulseAudioClient(std::shared_ptr<Connection> conn, DataFlow flow, std::string id)
    : conn_(std::move(conn)), flow_(flow), id_(std::move(id)) {}

// A client never initialized, or whose stream was already released, has nothing to free; otherwise
// the release also writes its figures.
PulseAudioClient::~PulseAudioClient() {
  if (stream_ == nullptr) return;
  LoopLock l(conn_->loop());
  release_stream_locked();
}

Hresult PulseAudioClient::get_mix_format(WaveFormat* format) {
  if (format == nullptr) return kEPointer;
  if (take_fault("audio_client_get_mix_format")) return kInjectedFault;
  return mix_format(format);
}

Hresult PulseAudioClient::initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration_hns, int64_t,
                                     const WaveFormat& format) {
  if (take_fault("audio_client_initialize")) return initialize_fault_result.load();
  if (mode != ShareMode::Shared) return kAudclntEExclusiveModeNotAllowed;
  {
    LoopLock l(conn_->loop());
    // Checked under the lock but not held across the format work below, which itself calls the
    // connection.
    if (initialized_ || stream_ != nullptr) return kAudclntEAlreadyInitialized;
  }
  WaveFormat mix;
  if (Hresult hr = mix_format(&mix); failed(hr)) return hr;
  const std::optional<pa_sample_format_t> sample = sample_format_of(format);
  // The requested format must have the mix format's shape and a PulseAudio sample format;
  // otherwise no stream is made.
  if (!same_stream_shape(format, mix) || !sample) return kAudclntEUnsupportedFormat;

  pa_sample_spec spec{*sample, format.samples_per_sec, static_cast<uint8_t>(format.channels)};
  pa_channel_map map = channel_map_of(format);
  const uint32_t frame_bytes = static_cast<uint32_t>(pa_frame_size(&spec));
  const uint32_t period_frames = frames_of(spec.rate, kDefaultPeriodHns);
  // The buffer is at least two periods: with period_frames 480, a request of 240 frames becomes
  // max(240, 2 × 480) = 960. The engine then gets 960 frames for render and 960 − 480 = 480 for
  // capture.
  const uint32_t buffer_frames =
      std::max(frames_of(spec.rate, buffer_duration_hns), kMinPeriodsPerBuffer * period_frames);
  // The engine's own buffer follows the client's. Render: the server holds as much ahead of the
  // device as the client's buffer (a server thread that is late on a busy machine then still
  // finds a period queued). Capture: the server delivers what the client's buffer holds beyond
  // the period being read.
  const uint32_t engine_frames = flow_ == DataFlow::Render ? buffer_frames : buffer_frames - period_frames;
  {
    LoopLock l(conn_->loop());
    if (!pa_sample_spec_valid(&spec) || !pa_channel_map_compatible(&map, &spec)) {
      return kAudclntEUnsupportedFormat;
    }
    pa_context* ctx = conn_->context();
    // A failed earlier attempt may have left its answer behind.
    ready_answered_ = false;
    // Drains every pending release of ready_ so the wait below sees only this stream's answer.
    while (ready_.try_acquire()) {
    }
    stream_ = pa_stream_new(ctx, flow_ == DataFlow::Render ? kRenderStreamName : kCaptureStreamName, &spec, &map);
    // Nothing has been stored yet, so stream_ stays null and a later initialize may try again.
    if (stream_ == nullptr) return create_failure(ctx);
    spec_ = spec;
    format_ = format;
    frame_bytes_ = frame_bytes;
    period_frames_ = period_frames;
    buffer_frames_ = buffer_frames;
    engine_frames_ = engine_frames;
    stream_flags_ = stream_flags;
    // Set before connecting, so the stream's first state changes reach on_state.
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_buffer_attr_callback(stream_, on_buffer_attr, this);
    ticks_.open(pa_rtclock_now());
    pa_buffer_attr attr;
    // (uint32_t)-1 lets the server choose that attribute.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (flow_ == DataFlow::Render) {
      // With 960 engine frames of 4 bytes, tlength is 3840 bytes and minreq one 480-frame period,
      // 1920 bytes.
      attr.tlength = engine_frames * frame_bytes;
      attr.minreq = period_frames * frame_bytes;
      attr.fragsize = static_cast<uint32_t>(-1);
      pa_stream_set_write_callback(stream_, on_write, this);
      pa_stream_set_started_callback(stream_, on_started, this);
      pa_stream_set_underflow_callback(stream_, on_underflow, this);
      rc = pa_stream_connect_playback(stream_, id_.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.tlength = static_cast<uint32_t>(-1);
      attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = engine_frames * frame_bytes;
      pa_stream_set_read_callback(stream_, on_read, this);
      rc = pa_stream_connect_record(stream_, id_.c_str(), &attr, flags);
    }
    if (rc < 0) {
      // The context's errno is read before the stream is released; releasing clears stream_, so
      // initialize can be called again.
      const Hresult hr = create_failure(ctx);
      release_stream_locked();
      return hr;
    }
  }
  // Waits outside the loop lock; false means no answer came at all.
  const bool answered = ServerWait::wait(ready_);
  LoopLock l(conn_->loop());
  if (!answered || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    // Without an answer there is no server error to map, so the generic create failure is
    // returned.
    const Hresult hr = answered ? create_failure(conn_->context()) : kAudclntEEndpointCreateFailed;
    release_stream_locked();
    return hr;
  }
  if (flow_ == DataFlow::Render) {
    // The render ring and its staging copy each hold the whole client buffer, zero-filled.
    ring_.assign(static_cast<size_t>(buffer_frames_) * frame_bytes_, 0);
    staging_.assign(ring_.size(), 0);
  } else {
    // Capture keeps at most as many period-sized packets as the buffer holds: 960 / 480 = 2.
    max_packets_ = buffer_frames_ / period_frames_;
  }
  read_server_buffer_locked();
  // Set only after the stream is ready and sized, so every method that checks initialized_ finds a
  // complete stream.
  initialized_ = true;
  return kSOk;
}

Hresult PulseAudioClient::get_buffer_size(uint32_t* frames) {
  if (frames == nullptr) return kEPointer;
  LoopLock l(conn_->loop());
  if (!initialized_) return kAudclntENotInitialized;
  *frames = buffer_frames_;
  return kSOk;
}

Hresult PulseAudioClient::get_device_period(int64_t* default_period, int64_t* minimum_period) {
  if (take_fault("audio_client_get_device_period")) return kInjectedFault;
  // Either pointer may be null, but not both.
  if (default_period == nullptr && minimum_period == nullptr) return kEPointer;
  if (default_period != nullptr) *default_period = kDefaultPeriodHns;
  if (minimum_period != nullptr) *minimum_period = kMinimumPeriodHns;
  return kSOk;
}

Hresult PulseAudioClient::set_event_handle(Event event) {
  if (take_fault("audio_client_set_event_handle")) return kInjectedFault;
  if (!event) return kEInvalidArg;
  LoopLock l(conn_->loop());
  if (!initialized_) return kAudclntENotInitialized;
  event_ = std::move(event);
  return kSOk;
}

Hresult PulseAudioClient::start() {
  if (take_fault("audio_client_start")) return kInjectedFault;
  {
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    // A broken stream reports its stored error rather than starting.
    if (failed(broken_)) return broken_;
    if (started_) return kAudclntENotStopped;
    if ((stream_flags_ & kStreamFlagsEventCallback) != 0 && !event_) return kAudclntEEventHandleNotSet;
    started_ = true;
    // Running time is measured from here; count_running_locked adds it up at stop or release.
    started_at_usec_ = pa_rtclock_now();
    ticked_ = false;
    cork_locked(false);
    run_ticks_locked();
  }
  // Posted after the loop lock is dropped.
  post_state(SessionState::Active);
  return kSOk;
}

Hresult PulseAudioClient::stop() {
  if (take_fault("audio_client_stop")) return kInjectedFault;
  {
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    // Stopping a client that is not started posts no state change and returns S_FALSE.
    if (!started_) return kSFalse;
    // Counted before started_ is cleared, or this run's time would be lost.
    count_running_locked();
    started_ = false;
    // A broken stream is not corked.
    if (succeeded(broken_)) cork_locked(true);
  }
  post_state(SessionState::Inactive);
  return kSOk;
}

Hresult PulseAudioClient::reset() {
  LoopLock l(conn_->loop());
  if (!initialized_) return kAudclntENotInitialized;
  if (started_) return kAudclntENotStopped;
  // Refused while a buffer is handed out, since clearing the ring would pull data from under it.
  if (buffer_out_) return kAudclntEBufferError;
  ring_frames_ = 0;
  sent_frames_ = 0;
  packets_.clear();
  engine_packets_.clear();
  partial_.clear();
  if (succeeded(broken_)) {
    // The server's queued data is flushed too, unless the stream is broken; the flush is not
    // waited for.
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  }
  return kSOk;
}

Hresult PulseAudioClient::get_current_padding(uint32_t* frames) {
  if (frames == nullptr) return kEPointer;
  if (take_fault("audio_client_get_current_padding")) return kInjectedFault;
  LoopLock l(conn_->loop());
  if (!initialized_) return kAudclntENotInitialized;
  if (failed(broken_)) return broken_;
  *frames = flow_ == DataFlow::Render ? ring_frames_ : static_cast<uint32_t>(packets_.size()) * period_frames_;
  return kSOk;
}

Hresult PulseAudioClient::get_stream_latency(int64_t* latency_hns) {
  if (latency_hns == nullptr) return kEPointer;
  LoopLock l(conn_->loop());
  if (!initialized_) return kAudclntENotInitialized;
  *latency_hns = hns_of(spec_.rate, server_frames_);
  return kSOk;
}

Hresult PulseAudioClient::get_render_client(std::shared_ptr<RenderClient>* out) {
  if (Hresult hr = check_service(out, DataFlow::Render, "audio_client_get_render_client"); failed(hr)) return hr;
  *out = std::make_shared<PulseRenderClient>(shared_from_this());
  return kSOk;
}

Hresult PulseAudioClient::get_capture_client(std::shared_ptr<CaptureClient>* out) {
  if (Hresult hr = check_service(out, DataFlow::Capture, "audio_client_get_capture_client"); failed(hr)) return hr;
  *out = std::make_shared<PulseCaptureClient>(shared_from_this());
  return kSOk;
}

Hresult PulseAudioClient::get_session_control(std::shared_ptr<SessionControl>* out) {
  if (Hresult hr = check_service(out, flow_, "audio_client_get_session_control"); failed(hr)) return hr;
  *out = std::make_shared<PulseSessionControl>(shared_from_this());
  return kSOk;
}

Hresult PulseAudioClient::mix_format(WaveFormat* out) {
  EndpointInfo info;
  // An endpoint that is no longer found counts as invalidated.
  Hresult hr = conn_->find(flow_, id_, &info);
  if (hr == kENotFound) return kAudclntEDeviceInvalidated;
  if (failed(hr)) return hr;
  for (const auto& [key, data] : read_endpoint_values(flow_, id_)) {
    // A stored engine device format wins when it decodes and is usable; otherwise the format comes
    // from the server's spec and channel map.
    if (!(key == kPkeyAudioEngineDeviceFormat)) continue;
    std::optional<WaveFormat> stored = decode_wave_format(data);
    if (stored && is_usable_extensible(*stored)) {
      *out = *stored;
      return kSOk;
    }
  }
  std::optional<WaveFormat> own = format_of_spec(info.spec, info.map);
  if (!own) return kAudclntEUnsupportedFormat;
  *out = *own;
  return kSOk;
}

template <class Out>
Hresult PulseAudioClient::check_service(Out* out, DataFlow wanted, const char* fault_point) {
  if (out == nullptr) return kEPointer;
  // Cleared first, so every failure leaves `*out` empty.
  out->reset();
  if (take_fault(fault_point)) return kInjectedFault;
  LoopLock l(conn_->loop());
  if (!initialized_) return kAudclntENotInitialized;
  // get_session_control asks for flow_ itself, so this check never rejects it.
  if (wanted != flow_) return kAudclntEWrongEndpointType;
  return kSOk;
}

void PulseAudioClient::cork_locked(bool cork) {
  // The operation is released at once: the cork is requested, not waited for.
  if (pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseAudioClient::release_stream_locked() {
  // Figures are written before the stream goes, while its counters still hold this stream's
  // values.
  write_figures_locked();
  free_tick_timer_locked();
  // Every callback is cleared before disconnecting, so none reaches this client after release.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_started_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  // Disconnect only in states where a connection exists or is being made; a failed or terminated
  // stream is just unreferenced.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
    pa_stream_disconnect(stream_);
  }
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioClient::signal_locked() {
  // Only events while started are counted; the event is set either way.
  if (started_) ++events_set_;
  if (event_) event_->set();
}

void PulseAudioClient::count_running_locked() {
  const pa_usec_t now = pa_rtclock_now();
  // Started at 1,000,000 µs and stopped at 1,500,000 µs adds 500,000. A later write while stopped
  // adds nothing, because the mark has moved.
  if (started_) running_usec_ += now - started_at_usec_;
  started_at_usec_ = now;
}

void PulseAudioClient::write_figures_locked() {
  // A client never initialized has no figures to report.
  if (!initialized_) return;
  count_running_locked();
  write_stream_figures({flow_ == DataFlow::Render ? "render" : "capture", id_, spec_.rate, period_frames_,
                        running_usec_, events_set_, periods_moved_, underflows_});
  ticks_.write_out(flow_ == DataFlow::Render ? "render" : "capture", spec_.rate);
  // Zeroed so the same run is not reported twice.
  running_usec_ = events_set_ = periods_moved_ = underflows_ = 0;
}

namespace {

Hresult PulseRenderClient::get_buffer(uint32_t frames, uint8_t** data) {
  return client_->render_get_buffer(frames, data);
}
Hresult PulseRenderClient::release_buffer(uint32_t frames, uint32_t flags) {
  return client_->render_release_buffer(frames, flags);
}
Hresult PulseCaptureClient::get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags) {
  return client_->capture_get_buffer(data, frames, flags);
}
Hresult PulseCaptureClient::release_buffer(uint32_t frames) { return client_->capture_release_buffer(frames); }
Hresult PulseCaptureClient::get_next_packet_size(uint32_t* frames) { return client_->capture_next_packet_size(frames); }
Hresult PulseSessionControl::register_audio_session_notification(SessionEvents* events) {
  return client_->register_session(events);
}
Hresult PulseSessionControl::unregister_audio_session_notification(SessionEvents* events) {
  return client_->unregister_session(events);
}
Hresult PulseSessionControl::get_state(SessionState* state) { return client_->session_state(state); }

}  // namespace

void set_initialize_fault_result(Hresult hr) { initialize_fault_result = hr; }

// Makes an unconnected client; the server is not touched until initialize.
Hresult make_audio_client(std::shared_ptr<Connection> conn, DataFlow flow, const std::string& id,
                          std::shared_ptr<AudioClient>* out) {
  *out = std::make_shared<PulseAudioClient>(std::move(conn), flow, id);
  return kSOk;
}

}  // namespace platform::audio
