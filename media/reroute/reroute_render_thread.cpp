// The re-route render thread: the UC client's speaker audio from the playback ring is played on
// the PC's default speaker through a shared-mode stream; each time the endpoint has room for a
// block the thread takes one slot and tells the link thread, so that the speaker's clock paces
// the UC client. Without a usable speaker the thread discards one slot every 10 ms instead.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/shell_events.h"
#include "media/media_namespace.h"
#include "media/playback/playback_pro_audio.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/reroute_stream.h"
#include "media/reroute/reroute_threads.h"
#include "platform/audio/core_audio.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"

namespace zelto::media {

namespace {

namespace audio = platform::audio;
using audio::Hresult;

// Drives the render thread through the same three phases as capture. First, RenderThread opens a
// shared-mode stream on the chosen speaker. Then run_loop passes render_period and
// render_dummy_period to run_reroute_loop. Last, finish undoes the registrations before release().
// Each live period measures the endpoint's free space and fills one block from the playback ring,
// spreading it over more channels when needed. It pads the rest of the free space with silence,
// then sets pb_complete. RenderPeriodState carries the buffer size, the block size, a stereo
// scratch buffer and raw pointers to the two clients RenderThread owns. Any set-up result other
// than Done skips the loop and goes straight to finish.
constexpr const char* kFn = "audio_render_shared_mode_thread";
// Before the stream is stopped at the end, the last period's block gets time to reach the engine.
constexpr uint32_t kStopPauseMs = 10;
// AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: an exclusive-mode answer that a shared stream is not expected
// to get, logged by its own line all the same.
constexpr Hresult kAudclntEBufferSizeNotAligned = audio::hresult(0x88890019u);

// Same role as the capture thread's set, with the speaker warning.
constexpr RerouteLoopLines kLoopLines = {"Received Render Thread Shutdown evnet ....\n", "pb event set pick device\n",
                                         AudioWarning::kSpeakerUnavailable};

// The thread's own event; the others are the whole run's.
using platform::ResetMode;
// Auto-reset, so each engine signal wakes one period; failure to create it is answered with
// EndProgram.
constexpr RerouteEventStep kEventSteps[] = {
    {&RerouteEndpoint::samples_ready, ResetMode::Auto, "Unable to create samples ready event", true,
     RerouteSetupFailure::EndProgram},
};

// Rows marked true set the pick-device event; here an uninitialized stream does so too. Every row,
// the closing zero-code one included, has a line, because report logs it without a check.
constexpr RerouteErrorRow kPaddingErrors[] = {
    {audio::kAudclntEDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
    {audio::kAudclntEServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
    {audio::kAudclntENotInitialized, "RENDER: AUDCLNT_E_NOT_INITIALIZED", true},
    {audio::kEPointer, "RENDER: E_POINTER", false},
    {0, "RENDER: GetCurrentPadding unknown error", false},
};
constexpr RerouteErrorRow kGetBufferErrors[] = {
    {audio::kAudclntEDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
    {audio::kAudclntEServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
    {audio::kAudclntEOutOfOrder, "AUDCLNT_E_OUT_OF_ORDER", false},
    {audio::kEPointer, "RENDER: E_POINTER", false},
    {0, "RENDER: GetBuffer unknown error", false},
};
constexpr RerouteErrorRow kReleaseBufferErrors[] = {
    {audio::kAudclntEDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
    {audio::kAudclntEServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
    {audio::kAudclntEOutOfOrder, "AUDCLNT_E_OUT_OF_ORDER", false},
    {audio::kAudclntEInvalidSize, "RENDER: AUDCLNT_E_INVALID_SIZE", false},
    {0, "RENDER: GetBuffer unknown error", false},
};

// Unlike the capture report, this one logs row.line unconditionally, so each table here must end
// with a row that has a line. pick_device is set after the log for flagged rows.
void report(std::span<const RerouteErrorRow> rows, Hresult hr, platform::EventObject& pick_device) {
  const RerouteErrorRow& row = reroute_error_row(rows, hr);
  log_err(kFn, __LINE__, "%s\n", row.line);
  if (row.pick) pick_device.set();
}

// One slot into `dst` (or only consumed), with the empty-read count.
void read_block(SoftDevice& sd, RenderPeriodState& st, uint8_t* dst, std::size_t len, int mode) {
  // pb_ring_read returns the slot index it read, or a negative value when the ring was empty; only
  // empty reads are counted.
  const int slot = sd.pb_ring.pb_ring_read(dst, len, mode);
  // A successful read does not clear empty_reads, so it counts empty reads over time, not in a
  // row. With kRenderEmptyReadsPerCount at N, the (N+1)th empty read resets it and counts once.
  if (slot >= 0 || ++st.empty_reads <= kRenderEmptyReadsPerCount) return;
  st.empty_reads = 0;
  // The shared counter is atomic in SoftDevice and keeps counting, but lines stop once it reaches
  // kRenderEmptyCountLines, so a long-empty ring logs a bounded number of lines.
  if (sd.pb_rb_empty_log_count.fetch_add(1) + 1 < kRenderEmptyCountLines) {
    log_err(kFn, __LINE__, "PB RB Empty read_index %d\n", slot);
  }
}

// The stereo frames of the block spread over an endpoint of more channels: the first two carry
// them, the others stay silent.
void spread_stereo(const std::vector<uint8_t>& stereo, uint8_t* dst, uint16_t channels, std::size_t frames) {
  // Example with 6 channels: each output frame holds 6 samples, the first 2 come from the stereo
  // frame and the other 4 are zeroed. frames must not exceed the stereo buffer's frame count.
  constexpr std::size_t kStereoFrameBytes = 2 * kRerouteSampleBytes;
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * kRerouteSampleBytes;
  for (std::size_t f = 0; f < frames; ++f) {
    uint8_t* out = dst + f * frame_bytes;
    std::memcpy(out, stereo.data() + f * kStereoFrameBytes, kStereoFrameBytes);
    std::memset(out + kStereoFrameBytes, 0, frame_bytes - kStereoFrameBytes);
  }
}

}  // namespace

RenderPeriodState::RenderPeriodState(uint16_t block_bytes_, uint16_t channels_)
    : block_bytes(block_bytes_), channels(channels_ == 0 ? kRerouteDummyChannels : channels_) {
  // More than two channels are read from the ring as stereo into this buffer. A 2880-byte block on
  // 6 channels gives 2880 / 6 * 2 = 960 bytes: the same number of frames at two channels each.
  if (channels > 2) stereo.resize(static_cast<std::size_t>(block_bytes) / channels * 2);
}

void render_period(SoftDevice& sd, RenderPeriodState& st, platform::EventObject& pb_complete,
                   platform::EventObject& pick_device) {
  uint32_t padding = 0;
  // Padding is the number of frames the engine still has queued; the rest of buffer_frames can be
  // written now.
  Hresult hr = st.client->get_current_padding(&padding);
  if (audio::failed(hr)) {
    report(kPaddingErrors, hr, pick_device);
    return;
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(kRerouteSampleBytes) * st.channels;
  // Clamped at 0 in case padding exceeds the size recorded at start.
  const uint32_t free_frames = st.buffer_frames > padding ? st.buffer_frames - padding : 0;
  const std::size_t block_frames = st.block_bytes / frame_bytes;
  // Example: buffer 960 and padding 600 leave 360 free frames. With a 480-frame block the period
  // is skipped without reading the ring or setting pb_complete, so the slot waits for the next
  // wake.
  if (free_frames < block_frames) {
    log_err(kFn, __LINE__, "Render: not enough frames available\n");
    return;
  }
  uint8_t* data = nullptr;
  // Takes all free frames, not just one block, so the engine's queue is topped up with silence
  // each period.
  hr = st.render->get_buffer(free_frames, &data);
  if (audio::failed(hr)) {
    report(kGetBufferErrors, hr, pick_device);
    // Out of order is only logged with a retry note; the next samples-ready wake tries again.
    if (hr == audio::kAudclntEOutOfOrder) log_msg(ZELTO_DBG_WRN, "retry\n");
    return;
  }
  if (st.channels > 2) {
    // For more than two channels, one stereo slot is read into the scratch buffer and block_frames
    // of it are spread into the engine buffer.
    read_block(sd, st, st.stereo.data(), st.stereo.size(), kPbReadStereo);
    spread_stereo(st.stereo, data, st.channels, block_frames);
  } else {
    // Mono and stereo endpoints take the slot straight into the engine buffer, in the matching
    // read mode.
    read_block(sd, st, data, st.block_bytes, st.channels == 1 ? kPbReadMono : kPbReadStereo);
  }
  // Example: 560 free frames and a 480-frame block leave 80 frames zeroed after the block.
  const std::size_t free_bytes = free_frames * frame_bytes;
  const std::size_t filled = block_frames * frame_bytes;
  std::memset(data + filled, 0, free_bytes - filled);
  // Set after every filled period, whether or not the ring had a slot, so the speaker's clock
  // keeps pacing the link thread.
  pb_complete.set();
  // Releases all free frames with no flags, the silent tail included.
  hr = st.render->release_buffer(free_frames, 0);
  if (audio::failed(hr)) report(kReleaseBufferErrors, hr, pick_device);
}

void render_dummy_period(SoftDevice& sd, RenderPeriodState& st, platform::EventObject& pb_complete) {
  // Consumes one slot without a destination and still sets pb_complete, so the UC client keeps its
  // pace without a speaker.
  read_block(sd, st, nullptr, st.block_bytes, st.channels == 1 ? kPbReadMono : kPbReadStereo);
  pb_complete.set();
}

namespace {

// Everything the thread holds, released by the end steps in their order.
struct RenderThread : RerouteEndpoint {
  explicit RenderThread(const RerouteContext& c) : ctx(c) {}

  const RerouteContext& ctx;
  AudioDeviceNotificationClient* watcher = nullptr;
  std::shared_ptr<audio::RenderClient> render;
  // Filled by start_stream and copied into RenderPeriodState by run_loop; stays 0 if set-up
  // stopped before get_buffer_size.
  uint32_t buffer_frames = 0;

  // Set-up steps 2 to 3: COM and the events.
  RerouteSetup enter_and_create_events() {
    // A failed shared step ends with EndWithoutReady, which skips ready and the loop;
    // samples_ready has its own EndProgram answer.
    return RerouteEndpoint::enter_and_create_events(kFn, RerouteSetupFailure::EndWithoutReady, kEventSteps);
  }

  // Set-up steps 4 to 11; false when the multimedia class could not be joined. Any other failure
  // leaves the thread in dummy mode.
  RerouteSetup open_stream() {
    Hresult hr = audio::create_device_enumerator(&enumerator);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "dummy 0x%08x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    // A failed registration is only logged; endpoint_registered stays false, so finish skips the
    // unregister.
    hr = enumerator->register_endpoint_notification_callback(watcher);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "pRenderEnumerator->RegisterEndpointNotificationCallback failed0x%08x\n",
              static_cast<uint32_t>(hr));
    } else {
      endpoint_registered = true;
    }
    pro_audio.emplace("Render");
    // Without the multimedia class the thread returns EndWithoutReady: no ready, no loop, straight
    // to finish.
    if (!pro_audio->joined()) {
      pro_audio.reset();
      return RerouteSetup::EndWithoutReady;
    }
    audio::WaveFormat format;
    hr = PickDevice(&device, &client, &format, kRenderFlow, &rate, ctx.device);
    // config_failed makes enter_dummy_at_setup raise the configuration warning rather than the
    // no-speaker one.
    if (hr == audio::kAudclntEUnsupportedFormat) {
      log_err(kFn, __LINE__, "AUDCLNT_E_UNSUPPORTED_FORMAT\n");
      config_failed = true;
    }
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "dummy 0x%08x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    hr = initialize_stream(adopt_mix_format(format, ZELTO_DBG_WRN, "Init: Render device details\n"));
    if (audio::failed(hr)) {
      if (hr == audio::kAudclntEUnsupportedFormat || hr == audio::kAudclntEEndpointCreateFailed) {
        config_failed = true;
        log_err(kFn, __LINE__,
                "Render thread: AUDCLNT_E_UNSUPPORTED_FORMAT(8) AUDCLNT_E_ENDPOINT_CREATE_FAILED(f) hr %d\n", hr);
      }
      // Logged on its own line, yet it still ends in dummy mode like any other initialization
      // failure.
      if (hr == kAudclntEBufferSizeNotAligned) {
        log_err(kFn, __LINE__, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: Need to handle this\n");
      }
      log_err(kFn, __LINE__, "Render Init Failed: 0x%08x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    hr = client->get_session_control(&session);
    if (audio::failed(hr)) {
      log_raw("Unable to retrieve session control: %x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    hr = session->register_audio_session_notification(watcher);
    if (audio::failed(hr)) {
      log_raw("Unable to register for stream switch notifications: %x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    // Set only after both session steps succeed, so finish unregisters only a registration that
    // exists.
    session_registered = true;
    dummy = !start_stream();
    return RerouteSetup::Done;
  }

  // Set-up step 11.
  bool start_stream() {
    // Unlike capture, the buffer size is kept, because render_period measures free space against
    // it.
    Hresult hr = client->get_buffer_size(&buffer_frames);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "hr=0x%08x\n", static_cast<uint32_t>(hr));
      return false;
    }
    log_msg(ZELTO_DBG_WRN, "Render Buffer frame count %d\n", static_cast<int>(buffer_frames));
    int64_t default_period = 0;
    int64_t minimum_period = 0;
    // Here a failed period query ends the start and leaves the thread in dummy mode.
    hr = client->get_device_period(&default_period, &minimum_period);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "Unable to retrieve device period: %x\n", static_cast<uint32_t>(hr));
      return false;
    }
    log_msg(ZELTO_DBG_WRN, "RENDER defaultDevicePeriod %d minimumDevicePeriod %d\n", static_cast<int>(default_period),
            static_cast<int>(minimum_period));
    // Binds samples_ready so the engine signals as buffer space frees; these wakes pace the loop
    // and, through pb_complete, the UC client.
    hr = client->set_event_handle(samples_ready);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "hr=0x%08x\n", static_cast<uint32_t>(hr));
      return false;
    }
    hr = client->get_render_client(&render);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "0x%08x\n", static_cast<uint32_t>(hr));
      return false;
    }
    hr = client->start();
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "0x%08x\n", static_cast<uint32_t>(hr));
      return false;
    }
    return true;
  }

  // Set-up step 13.
  void enter_dummy_at_setup() {
    // The render client goes first, then the endpoint objects; the warning depends on
    // config_failed.
    render.reset();
    drop_endpoint();
    ctx.shell.audio_warning(config_failed ? AudioWarning::kSpeakerConfigFailed : AudioWarning::kNoSpeaker);
  }

  void run_loop() {
    RenderPeriodState st(reroute_block_bytes(rate, channels), channels);
    // client and render are lent by raw pointer; both stay owned here until finish, after the loop
    // has returned.
    st.client = client.get();
    st.render = render.get();
    st.buffer_frames = buffer_frames;
    run_reroute_loop(
        *this, ctx.shell, kLoopLines, [&] { render_period(ctx.device, st, *complete, *pick_device); },
        [&] { render_dummy_period(ctx.device, st, *complete); });
  }

  // End steps 2 to 5.
  void finish() {
    log_msg(ZELTO_DBG_WRN, "%d: audio render thread Exit ............. \n", __LINE__);
    // Unregisters only what open_stream registered, session first, while watcher is still alive on
    // the thread function's stack.
    if (session_registered) {
      const Hresult hr = session->unregister_audio_session_notification(watcher);
      if (audio::failed(hr))
        log_raw("Unable to register for stream switch notifications: %x\n", static_cast<uint32_t>(hr));
    }
    if (endpoint_registered) {
      const Hresult hr = enumerator->unregister_endpoint_notification_callback(watcher);
      if (audio::failed(hr)) {
        log_err(kFn, __LINE__, "pRenderEnumerator->RegisterEndpointNotificationCallback failed0x%08x\n",
                static_cast<uint32_t>(hr));
      }
    }
    // The render client is dropped before release() frees the client it came from.
    render.reset();
    release();
  }
};

}  // namespace

// The loop runs only when both set-up phases return Done. Any other result goes straight to
// finish, which unregisters only what was registered.
void audio_render_shared_mode_thread(const RerouteContext& c) {
  const DeviceEvents& events = c.events;
  AudioDeviceNotificationClient watcher(kRenderFlow, events, c.device, c.streams);
  log_msg(ZELTO_DBG_WRN, "Audio Render Thread(in shared mode) Launched %s\n", "NULL");
  RenderThread t(c);
  t.watcher = &watcher;
  t.take_events(events.pb_complete, events.pb_ready, events.pb_start_stop, events.pb_pick_device);
  if (t.enter_and_create_events() == RerouteSetup::Done && t.open_stream() == RerouteSetup::Done) {
    // ready is set before dummy mode is entered, so waiters proceed whether or not a speaker was
    // opened.
    t.ready->set();
    if (t.dummy) t.enter_dummy_at_setup();
    log_msg(ZELTO_DBG_WRN, "%s:%d Render initialization is done: \n", kFn, __LINE__);
    log_msg(ZELTO_DBG_WRN, "Audio Render Thread is Running ............. %d\n\n\n",
            reroute_block_bytes(t.rate, t.channels));
    t.run_loop();
    platform::sleep_ms(kStopPauseMs);
    // The stream is stopped only if a client is still held, and before finish releases it.
    if (t.client) {
      const Hresult hr = t.client->stop();
      if (audio::failed(hr)) log_err(kFn, __LINE__, "0x%08x\n", static_cast<uint32_t>(hr));
    }
  }
  t.finish();
}

}  // namespace zelto::media
