// The audio client: one libpulse stream per initialised client, fed and drained by the stream's
// callbacks on the loop thread. Everything a client shares with those callbacks is guarded by the
// main loop's lock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <semaphore>

#include "platform/audio/endpoint_store.h"
#include "platform/audio/pulse_connection.h"
#include "platform/os/fault.h"

namespace platform::audio {

namespace {

constexpr Hresult kInjectedFault = kEFail;
constexpr int64_t kDefaultPeriodHns = 10 * kHundredNsPerMs;
constexpr int64_t kMinimumPeriodHns = 3 * kHundredNsPerMs;
constexpr int64_t kHnsPerSecond = 1000 * kHundredNsPerMs;
// The buffer holds at least this many device periods.
constexpr uint32_t kMinPeriodsPerBuffer = 2;
// The server keeps this many periods queued ahead of the device.
constexpr uint32_t kServerPeriods = 2;
constexpr unsigned kBitsPerByte = 8;
constexpr const char* kRenderStreamName = "render";
constexpr const char* kCaptureStreamName = "capture";

std::atomic<Hresult> initialize_fault_result{kAudclntEUnsupportedFormat};

// Unsigned 8-bit samples are silent at their middle value, every other stream format at zero.
constexpr uint8_t kSilentU8 = 0x80;

void fill_silence(void* to, size_t bytes, const pa_sample_spec* spec) {
  std::memset(to, spec->format == PA_SAMPLE_U8 ? kSilentU8 : 0, bytes);
}

uint32_t frames_of(uint32_t rate, int64_t hns) {
  return static_cast<uint32_t>((static_cast<int64_t>(rate) * hns + kHnsPerSecond - 1) / kHnsPerSecond);
}

// The stream's sample format for a client format; nullopt when the server has none like it.
std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& f) {
  const bool is_float = f.format_tag == kWaveFormatIeeeFloat ||
                        (f.format_tag == kWaveFormatExtensible && f.sub_format == kSubtypeIeeeFloat);
  const bool is_pcm = f.format_tag == kWaveFormatPcm ||
                      (f.format_tag == kWaveFormatExtensible && f.sub_format == kSubtypePcm);
  const uint16_t valid = f.format_tag == kWaveFormatExtensible && f.valid_bits_per_sample != 0
                             ? f.valid_bits_per_sample
                             : f.bits_per_sample;
  struct Row {
    bool is_float;
    uint16_t bits;
    uint16_t valid;
    pa_sample_format_t sample;
  };
  constexpr Row kRows[] = {
      {true, 32, 32, PA_SAMPLE_FLOAT32LE}, {false, 8, 8, PA_SAMPLE_U8},
      {false, 16, 16, PA_SAMPLE_S16LE},    {false, 24, 24, PA_SAMPLE_S24LE},
      {false, 32, 32, PA_SAMPLE_S32LE},    {false, 32, 24, PA_SAMPLE_S24_32LE},
  };
  if (!is_float && !is_pcm) return std::nullopt;
  for (const Row& r : kRows) {
    if (r.is_float == is_float && r.bits == f.bits_per_sample && r.valid == valid) return r.sample;
  }
  return std::nullopt;
}

// The channel map of a speaker mask: its positions in mask order, when there is one per channel.
pa_channel_map channel_map_of(const WaveFormat& f) {
  pa_channel_map map{};
  if (f.channels == 1 && (f.channel_mask == kSpeakerFrontCenter || f.channel_mask == 0)) {
    pa_channel_map_init_mono(&map);
    return map;
  }
  if (f.channel_mask != 0 && static_cast<unsigned>(__builtin_popcount(f.channel_mask)) == f.channels &&
      f.channels <= PA_CHANNELS_MAX) {
    // Positions in the order of the mask's bits, which is the order of the samples in a frame.
    constexpr pa_channel_position_t kOrder[] = {
        PA_CHANNEL_POSITION_FRONT_LEFT,         PA_CHANNEL_POSITION_FRONT_RIGHT,
        PA_CHANNEL_POSITION_FRONT_CENTER,       PA_CHANNEL_POSITION_LFE,
        PA_CHANNEL_POSITION_REAR_LEFT,          PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
        PA_CHANNEL_POSITION_REAR_CENTER,        PA_CHANNEL_POSITION_SIDE_LEFT,
        PA_CHANNEL_POSITION_SIDE_RIGHT,         PA_CHANNEL_POSITION_TOP_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_LEFT,     PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
        PA_CHANNEL_POSITION_TOP_REAR_CENTER,    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
    };
    bool complete = true;
    for (unsigned bit = 0; bit < sizeof f.channel_mask * kBitsPerByte; ++bit) {
      if ((f.channel_mask & (1u << bit)) == 0) continue;
      if (bit >= std::size(kOrder)) {
        complete = false;
        break;
      }
      map.map[map.channels++] = kOrder[bit];
    }
    if (complete) return map;
  }
  pa_channel_map_init_extend(&map, f.channels, PA_CHANNEL_MAP_WAVEEX);
  return map;
}

// Shared mode converts between sample types but not between rates or channel counts, so a
// client's format must have the mix format's rate and channels; its samples may be of any type
// the server has.
bool same_stream_shape(const WaveFormat& a, const WaveFormat& b) {
  return a.samples_per_sec == b.samples_per_sec && a.channels == b.channels;
}

// The result of a stream that could not be made ready.
Hresult create_failure(pa_context* ctx) {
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

class PulseAudioClient;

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

class PulseAudioClient final : public AudioClient,
                               public std::enable_shared_from_this<PulseAudioClient> {
 public:
  PulseAudioClient(std::shared_ptr<Connection> conn, DataFlow flow, std::string id)
      : conn_(std::move(conn)), flow_(flow), id_(std::move(id)) {}

  ~PulseAudioClient() override {
    if (stream_ == nullptr) return;
    LoopLock l(conn_->loop());
    release_stream_locked();
  }

  Hresult get_mix_format(WaveFormat* format) override {
    if (format == nullptr) return kEPointer;
    if (take_fault("audio_client_get_mix_format")) return kInjectedFault;
    return mix_format(format);
  }

  Hresult initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration_hns, int64_t,
                     const WaveFormat& format) override {
    if (take_fault("audio_client_initialize")) return initialize_fault_result.load();
    if (mode != ShareMode::Shared) return kAudclntEExclusiveModeNotAllowed;
    {
      LoopLock l(conn_->loop());
      if (initialized_ || stream_ != nullptr) return kAudclntEAlreadyInitialized;
    }
    WaveFormat mix;
    if (Hresult hr = mix_format(&mix); failed(hr)) return hr;
    const std::optional<pa_sample_format_t> sample = sample_format_of(format);
    if (!same_stream_shape(format, mix) || !sample) return kAudclntEUnsupportedFormat;

    pa_sample_spec spec{*sample, format.samples_per_sec, static_cast<uint8_t>(format.channels)};
    pa_channel_map map = channel_map_of(format);
    const uint32_t frame_bytes = static_cast<uint32_t>(pa_frame_size(&spec));
    const uint32_t period_frames = frames_of(spec.rate, kDefaultPeriodHns);
    const uint32_t buffer_frames =
        std::max(frames_of(spec.rate, buffer_duration_hns), kMinPeriodsPerBuffer * period_frames);
    {
      LoopLock l(conn_->loop());
      if (!pa_sample_spec_valid(&spec) || !pa_channel_map_compatible(&map, &spec)) {
        return kAudclntEUnsupportedFormat;
      }
      pa_context* ctx = conn_->context();
      // A failed earlier attempt may have left its answer behind.
      ready_answered_ = false;
      while (ready_.try_acquire()) {
      }
      stream_ = pa_stream_new(ctx, flow_ == DataFlow::Render ? kRenderStreamName : kCaptureStreamName,
                              &spec, &map);
      if (stream_ == nullptr) return create_failure(ctx);
      spec_ = spec;
      format_ = format;
      frame_bytes_ = frame_bytes;
      period_frames_ = period_frames;
      buffer_frames_ = buffer_frames;
      stream_flags_ = stream_flags;
      pa_stream_set_state_callback(stream_, on_state, this);
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.prebuf = static_cast<uint32_t>(-1);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                        PA_STREAM_ADJUST_LATENCY);
      int rc;
      if (flow_ == DataFlow::Render) {
        attr.tlength = kServerPeriods * period_frames * frame_bytes;
        attr.minreq = period_frames * frame_bytes;
        attr.fragsize = static_cast<uint32_t>(-1);
        pa_stream_set_write_callback(stream_, on_write, this);
        rc = pa_stream_connect_playback(stream_, id_.c_str(), &attr, flags, nullptr, nullptr);
      } else {
        attr.tlength = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = period_frames * frame_bytes;
        pa_stream_set_read_callback(stream_, on_read, this);
        rc = pa_stream_connect_record(stream_, id_.c_str(), &attr, flags);
      }
      if (rc < 0) {
        const Hresult hr = create_failure(ctx);
        release_stream_locked();
        return hr;
      }
    }
    const bool answered = ready_.try_acquire_for(kServerReplyTimeout);
    LoopLock l(conn_->loop());
    if (!answered || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const Hresult hr = answered ? create_failure(conn_->context()) : kAudclntEEndpointCreateFailed;
      release_stream_locked();
      return hr;
    }
    if (flow_ == DataFlow::Render) {
      ring_.assign(static_cast<size_t>(buffer_frames_) * frame_bytes_, 0);
      staging_.assign(ring_.size(), 0);
    } else {
      max_packets_ = buffer_frames_ / period_frames_;
    }
    initialized_ = true;
    return kSOk;
  }

  Hresult get_buffer_size(uint32_t* frames) override {
    if (frames == nullptr) return kEPointer;
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    *frames = buffer_frames_;
    return kSOk;
  }

  Hresult get_device_period(int64_t* default_period, int64_t* minimum_period) override {
    if (take_fault("audio_client_get_device_period")) return kInjectedFault;
    if (default_period == nullptr && minimum_period == nullptr) return kEPointer;
    if (default_period != nullptr) *default_period = kDefaultPeriodHns;
    if (minimum_period != nullptr) *minimum_period = kMinimumPeriodHns;
    return kSOk;
  }

  Hresult set_event_handle(Event event) override {
    if (take_fault("audio_client_set_event_handle")) return kInjectedFault;
    if (!event) return kEInvalidArg;
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    event_ = std::move(event);
    return kSOk;
  }

  Hresult start() override {
    if (take_fault("audio_client_start")) return kInjectedFault;
    {
      LoopLock l(conn_->loop());
      if (!initialized_) return kAudclntENotInitialized;
      if (failed(broken_)) return broken_;
      if (started_) return kAudclntENotStopped;
      if ((stream_flags_ & kStreamFlagsEventCallback) != 0 && !event_) return kAudclntEEventHandleNotSet;
      started_ = true;
      cork_locked(false);
    }
    post_state(SessionState::Active);
    return kSOk;
  }

  Hresult stop() override {
    if (take_fault("audio_client_stop")) return kInjectedFault;
    {
      LoopLock l(conn_->loop());
      if (!initialized_) return kAudclntENotInitialized;
      if (!started_) return kSFalse;
      started_ = false;
      if (succeeded(broken_)) cork_locked(true);
    }
    post_state(SessionState::Inactive);
    return kSOk;
  }

  Hresult reset() override {
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    if (started_) return kAudclntENotStopped;
    if (buffer_out_) return kAudclntEBufferError;
    ring_frames_ = 0;
    packets_.clear();
    partial_.clear();
    if (succeeded(broken_)) {
      if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }
    return kSOk;
  }

  Hresult get_current_padding(uint32_t* frames) override {
    if (frames == nullptr) return kEPointer;
    if (take_fault("audio_client_get_current_padding")) return kInjectedFault;
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    if (failed(broken_)) return broken_;
    *frames = flow_ == DataFlow::Render ? ring_frames_
                                        : static_cast<uint32_t>(packets_.size()) * period_frames_;
    return kSOk;
  }

  Hresult get_render_client(std::shared_ptr<RenderClient>* out) override {
    if (Hresult hr = check_service(out, DataFlow::Render, "audio_client_get_render_client"); failed(hr)) return hr;
    *out = std::make_shared<PulseRenderClient>(shared_from_this());
    return kSOk;
  }

  Hresult get_capture_client(std::shared_ptr<CaptureClient>* out) override {
    if (Hresult hr = check_service(out, DataFlow::Capture, "audio_client_get_capture_client"); failed(hr)) return hr;
    *out = std::make_shared<PulseCaptureClient>(shared_from_this());
    return kSOk;
  }

  Hresult get_session_control(std::shared_ptr<SessionControl>* out) override {
    if (Hresult hr = check_service(out, flow_, "audio_client_get_session_control"); failed(hr)) return hr;
    *out = std::make_shared<PulseSessionControl>(shared_from_this());
    return kSOk;
  }

  // ---- render ----------------------------------------------------------------------------------

  Hresult render_get_buffer(uint32_t frames, uint8_t** data) {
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

  Hresult render_release_buffer(uint32_t frames, uint32_t flags) {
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

  // ---- capture ---------------------------------------------------------------------------------

  Hresult capture_get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags) {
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

  Hresult capture_release_buffer(uint32_t frames) {
    LoopLock l(conn_->loop());
    if (!buffer_out_) return kAudclntEOutOfOrder;
    if (frames != 0 && frames != period_frames_) return kAudclntEInvalidSize;
    buffer_out_ = false;
    if (frames != 0) recycle_front_locked();
    return failed(broken_) ? broken_ : kSOk;
  }

  Hresult capture_next_packet_size(uint32_t* frames) {
    if (frames == nullptr) return kEPointer;
    LoopLock l(conn_->loop());
    if (failed(broken_)) return broken_;
    *frames = packets_.empty() ? 0 : period_frames_;
    return kSOk;
  }

  // ---- session ---------------------------------------------------------------------------------

  Hresult register_session(SessionEvents* events) {
    if (events == nullptr) return kEPointer;
    LoopLock l(conn_->loop());
    session_events_.push_back(events);
    return kSOk;
  }

  Hresult unregister_session(SessionEvents* events) {
    if (events == nullptr) return kEPointer;
    LoopLock l(conn_->loop());
    auto it = std::find(session_events_.begin(), session_events_.end(), events);
    if (it == session_events_.end()) return kENotFound;
    session_events_.erase(it);
    conn_->wait_not_in_call_locked(events);
    return kSOk;
  }

  Hresult session_state(SessionState* state) {
    if (state == nullptr) return kEPointer;
    LoopLock l(conn_->loop());
    *state = started_ ? SessionState::Active : SessionState::Inactive;
    return kSOk;
  }

 private:
  struct Packet {
    std::vector<uint8_t> data;
    uint32_t flags = 0;
  };

  Hresult mix_format(WaveFormat* out) {
    EndpointInfo info;
    Hresult hr = conn_->find(flow_, id_, &info);
    if (hr == kENotFound) return kAudclntEDeviceInvalidated;
    if (failed(hr)) return hr;
    for (const auto& [key, data] : read_endpoint_values(flow_, id_)) {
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
  Hresult check_service(Out* out, DataFlow wanted, const char* fault_point) {
    if (out == nullptr) return kEPointer;
    out->reset();
    if (take_fault(fault_point)) return kInjectedFault;
    LoopLock l(conn_->loop());
    if (!initialized_) return kAudclntENotInitialized;
    if (wanted != flow_) return kAudclntEWrongEndpointType;
    return kSOk;
  }

  void cork_locked(bool cork) {
    if (pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
  }

  void release_stream_locked() {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
      pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void signal_locked() {
    if (event_) event_->set();
  }

  // Session callbacks run on the dispatcher, each only while its sink is still registered.
  void post_session(std::function<void(SessionEvents*)> call) {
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

  void post_state(SessionState state) {
    post_session([state](SessionEvents* e) { e->OnStateChanged(state); });
  }

  static void on_state(pa_stream* s, void* userdata) {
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
    const DisconnectReason reason =
        server_up ? DisconnectReason::DeviceRemoval : DisconnectReason::ServerShutdown;
    self->signal_locked();
    // Posting from the loop thread: the dispatcher queue is guarded by the lock held here.
    std::weak_ptr<PulseAudioClient> weak = self->weak_from_this();
    self->conn_->post_locked([weak, reason] {
      if (std::shared_ptr<PulseAudioClient> c = weak.lock()) {
        c->post_session([reason](SessionEvents* e) { e->OnSessionDisconnected(reason); });
      }
    });
  }

  static void on_write(pa_stream* s, size_t nbytes, void* userdata) {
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

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseAudioClient*>(userdata);
    bool any = false;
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
      any = self->cut_packets_locked() || any;
    }
    if (any) self->signal_locked();
  }

  // Cuts whole periods off the received bytes into the packet queue.
  bool cut_packets_locked() {
    const size_t packet_bytes = static_cast<size_t>(period_frames_) * frame_bytes_;
    size_t used = 0;
    bool any = false;
    while (partial_.size() - used >= packet_bytes) {
      if (packets_.size() >= max_packets_) {
        // Full: the oldest packet not in the application's hands goes.
        const size_t victim = buffer_out_ ? 1 : 0;
        if (victim < packets_.size()) {
          spare_.push_back(std::move(packets_[victim].data));
          packets_.erase(packets_.begin() + static_cast<std::ptrdiff_t>(victim));
          if (victim < packets_.size()) packets_[victim].flags |= kBufferFlagsDataDiscontinuity;
          else discontinuity_ = true;
        }
      }
      Packet p;
      if (!spare_.empty()) {
        p.data = std::move(spare_.back());
        spare_.pop_back();
      }
      p.data.assign(partial_.begin() + static_cast<std::ptrdiff_t>(used),
                    partial_.begin() + static_cast<std::ptrdiff_t>(used + packet_bytes));
      p.flags = discontinuity_ ? kBufferFlagsDataDiscontinuity : 0;
      discontinuity_ = false;
      packets_.push_back(std::move(p));
      used += packet_bytes;
      any = true;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
    return any;
  }

  void recycle_front_locked() {
    spare_.push_back(std::move(packets_.front().data));
    packets_.pop_front();
  }

  std::shared_ptr<Connection> conn_;
  const DataFlow flow_;
  const std::string id_;
  std::binary_semaphore ready_{0};

  // Loop lock.
  pa_stream* stream_ = nullptr;
  bool ready_answered_ = false;
  bool initialized_ = false;
  bool started_ = false;
  Hresult broken_ = kSOk;
  pa_sample_spec spec_{};
  WaveFormat format_;
  uint32_t frame_bytes_ = 0;
  uint32_t period_frames_ = 0;
  uint32_t buffer_frames_ = 0;
  uint32_t stream_flags_ = 0;
  Event event_;
  bool buffer_out_ = false;
  // Render: frames released by the application and not yet given to the server.
  std::vector<uint8_t> ring_;
  size_t ring_head_ = 0;
  uint32_t ring_frames_ = 0;
  std::vector<uint8_t> staging_;
  uint32_t out_frames_ = 0;
  // Capture: whole periods waiting to be read.
  std::deque<Packet> packets_;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<uint8_t> partial_;
  size_t max_packets_ = 0;
  bool discontinuity_ = false;
  std::vector<SessionEvents*> session_events_;
};

Hresult PulseRenderClient::get_buffer(uint32_t frames, uint8_t** data) {
  return client_->render_get_buffer(frames, data);
}
Hresult PulseRenderClient::release_buffer(uint32_t frames, uint32_t flags) {
  return client_->render_release_buffer(frames, flags);
}
Hresult PulseCaptureClient::get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags) {
  return client_->capture_get_buffer(data, frames, flags);
}
Hresult PulseCaptureClient::release_buffer(uint32_t frames) {
  return client_->capture_release_buffer(frames);
}
Hresult PulseCaptureClient::get_next_packet_size(uint32_t* frames) {
  return client_->capture_next_packet_size(frames);
}
Hresult PulseSessionControl::register_audio_session_notification(SessionEvents* events) {
  return client_->register_session(events);
}
Hresult PulseSessionControl::unregister_audio_session_notification(SessionEvents* events) {
  return client_->unregister_session(events);
}
Hresult PulseSessionControl::get_state(SessionState* state) { return client_->session_state(state); }

}  // namespace

void set_initialize_fault_result(Hresult hr) { initialize_fault_result = hr; }

Hresult make_audio_client(std::shared_ptr<Connection> conn, DataFlow flow, const std::string& id,
                          std::shared_ptr<AudioClient>* out) {
  *out = std::make_shared<PulseAudioClient>(std::move(conn), flow, id);
  return kSOk;
}

}  // namespace platform::audio
