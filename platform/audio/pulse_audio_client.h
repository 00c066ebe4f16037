#pragma once
// The audio client: one libpulse stream per initialised client, fed and drained by the stream's
// callbacks on the loop thread. Everything a client shares with those callbacks is guarded by the
// main loop's lock. Private to platform/audio: made through make_audio_client.
//
// The client sees the engine of a shared-mode stream: a buffer of its own size, and an engine that
// takes one 10 ms device period from it (render) or puts one into it (capture) per tick, setting
// the buffer event once per tick, whatever amounts the server moves at once. Between the client's
// buffer and the server sits the engine's own buffer: for render the audio the server holds ahead
// of the device, for capture the periods the server delivered that the engine has not ticked out
// yet. A tick happens only when it has a period to move (the server has room for one, or has
// delivered one), and ticks keep a spacing of nearly a period, so a server that moves several
// periods at once still gives the client one period per event, and the ticks follow the device's
// own clock on average. Render audio itself need not wait for its tick: when the server asks for
// more than the ticks have given it (it came late, or keeps more queued), the client's queued
// periods go to it at once and stay in the client's padding until their ticks pass, so that a
// late server turn is made up at once instead of one period per tick. Nothing is dropped or padded
// between the client's buffer and the server.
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
#include "platform/audio/stream_ticks.h"

namespace platform::audio {

class PulseAudioClient final : public AudioClient, public std::enable_shared_from_this<PulseAudioClient> {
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
  Hresult get_stream_latency(int64_t* latency_hns) override;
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
  // Adds the time since start to the running time.
  void count_running_locked();
  // Writes the engine's figures (see stream_figures.h) once, when the stream goes.
  void write_figures_locked();

  // Session callbacks run on the dispatcher, each only while its sink is still registered.
  void post_session(std::function<void(SessionEvents*)> call);
  void post_state(SessionState state);

  // Stream callbacks, on the loop thread with the loop lock held.
  static void on_state(pa_stream* s, void* userdata);
  static void on_write(pa_stream* s, size_t nbytes, void* userdata);
  static void on_read(pa_stream* s, size_t, void* userdata);
  // The server changed the engine's buffer (its own period changed).
  static void on_buffer_attr(pa_stream* s, void* userdata);
  // The server started playing (for the time record), or ran out of audio to play.
  static void on_started(pa_stream* s, void* userdata);
  static void on_underflow(pa_stream* s, void* userdata);

  // Cuts whole periods off the received bytes into the engine's queue.
  void cut_packets_locked();
  void recycle_front_locked();

  // ---- engine ticks (audio_client_engine.cpp) ----
  // Moves periods while a tick is due; arms the tick timer when one waits for its spacing.
  void run_ticks_locked();
  void run_due_ticks_locked();
  // One tick of the flow: true when a period moved.
  bool render_tick_locked();
  // Render: one period of the client's frames not yet sent handed to the server (false when the
  // server refused it), and as many as the server has room for, ahead of their ticks.
  bool send_period_locked();
  void send_ahead_locked();
  bool capture_tick_locked();
  // What the next tick of the flow does: move a period (render: the server has room and the
  // client a period; capture: the server delivered one), only pass with its event (render: the
  // server has room, the client nothing), or nothing is due.
  enum class TickKind { None, Move, Idle };
  TickKind render_tick_kind_locked();
  TickKind capture_tick_kind_locked() const { return engine_packets_.empty() ? TickKind::None : TickKind::Move; }
  void arm_tick_timer_locked(pa_usec_t at);
  static void on_tick_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  void free_tick_timer_locked();
  // The engine's buffer as the server granted it, after the stream is ready.
  void read_server_buffer_locked();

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
  // What the engine keeps between the client's buffer and the device: asked of the server, and
  // what the server granted (its own period may need more).
  uint32_t engine_frames_ = 0;
  uint32_t server_frames_ = 0;
  uint32_t stream_flags_ = 0;
  // Ticks: the time of the last (libpulse's real-time clock), and the timer of the next one.
  pa_time_event* tick_timer_ = nullptr;
  pa_usec_t last_tick_usec_ = 0;
  bool ticked_ = false;
  pa_usec_t tick_spacing_usec_ = 0;
  pa_usec_t period_usec_ = 0;
  Event event_;
  bool buffer_out_ = false;
  // The engine's figures for the closing record: running time, events set, periods moved, the
  // server's underflows.
  pa_usec_t started_at_usec_ = 0;
  pa_usec_t running_usec_ = 0;
  uint64_t events_set_ = 0;
  uint64_t periods_moved_ = 0;
  uint64_t underflows_ = 0;
  StreamTicks ticks_;
  // Render: frames released by the application and not yet given to the server.
  std::vector<uint8_t> ring_;
  size_t ring_head_ = 0;
  uint32_t ring_frames_ = 0;
  // The first of them, already handed to the server ahead of their ticks.
  uint32_t sent_frames_ = 0;
  std::vector<uint8_t> staging_;
  std::vector<uint8_t> period_out_;  // the period a tick hands to the server
  uint32_t out_frames_ = 0;
  // Capture: whole periods the engine ticked into the client's buffer, waiting to be read, and
  // the whole periods the server delivered that the engine has not ticked yet.
  std::deque<Packet> packets_;
  std::deque<Packet> engine_packets_;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<uint8_t> partial_;
  size_t max_packets_ = 0;
  bool discontinuity_ = false;
  std::vector<SessionEvents*> session_events_;
};

}  // namespace platform::audio
