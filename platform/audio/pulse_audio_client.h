#pragma once
// The audio client: one libpulse stream per initialised client, fed and drained by the stream's
// callbacks on the loop thread. Everything a client shares with those callbacks is guarded by the
// main loop's lock. Private to platform/audio: made through make_audio_client.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/audio/core_audio.h"
#include "platform/audio/pulse_connection.h"

namespace platform::audio {

class PulseAudioClient final : public AudioClient,
                               public std::enable_shared_from_this<PulseAudioClient> {
 public:
  PulseAudioClient(std::shared_ptr<Connection> conn, DataFlow flow, std::string id);
  ~PulseAudioClient() override;

  Hresult get_mix_format(WaveFormat* format) override;
  Hresult initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration_hns, int64_t,
                     const WaveFormat& format) override;
  Hresult get_buffer_size(uint32_t* frames) override;
  Hresult get_device_period(int64_t* default_period, int64_t* minimum_period) override;
  Hresult set_event_handle(Event event) override;
  Hresult start() override;
  Hresult stop() override;
  Hresult reset() override;
  Hresult get_current_padding(uint32_t* frames) override;
  Hresult get_render_client(std::shared_ptr<RenderClient>* out) override;
  Hresult get_capture_client(std::shared_ptr<CaptureClient>* out) override;
  Hresult get_session_control(std::shared_ptr<SessionControl>* out) override;

  // ---- render (audio_client_render.cpp) ----
  Hresult render_get_buffer(uint32_t frames, uint8_t** data);
  Hresult render_release_buffer(uint32_t frames, uint32_t flags);

  // ---- capture (audio_client_capture.cpp) ----
  Hresult capture_get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags);
  Hresult capture_release_buffer(uint32_t frames);
  Hresult capture_next_packet_size(uint32_t* frames);

  // ---- session (audio_client_session.cpp) ----
  Hresult register_session(SessionEvents* events);
  Hresult unregister_session(SessionEvents* events);
  Hresult session_state(SessionState* state);

 private:
  static constexpr Hresult kInjectedFault = kEFail;

  struct Packet {
    std::vector<uint8_t> data;
    uint32_t flags = 0;
  };

  Hresult mix_format(WaveFormat* out);
  template <class Out>
  Hresult check_service(Out* out, DataFlow wanted, const char* fault_point);
  void cork_locked(bool cork);
  void release_stream_locked();
  void signal_locked();

  // Session callbacks run on the dispatcher, each only while its sink is still registered.
  void post_session(std::function<void(SessionEvents*)> call);
  void post_state(SessionState state);

  // Stream callbacks, on the loop thread with the loop lock held.
  static void on_state(pa_stream* s, void* userdata);
  static void on_write(pa_stream* s, size_t nbytes, void* userdata);
  static void on_read(pa_stream* s, size_t, void* userdata);

  // Cuts whole periods off the received bytes into the packet queue.
  bool cut_packets_locked();
  void recycle_front_locked();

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

}  // namespace platform::audio
