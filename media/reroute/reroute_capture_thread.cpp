// The re-route capture thread: the PC's default microphone reaches the UC client through a
// shared-mode stream; each packet that arrives while the host has an isochronous IN request
// waiting becomes one capture block, and the link thread is told to answer the request. Without a
// usable microphone the thread stores a block of silence every 10 ms instead.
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
#include "platform/os/event.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"

namespace zelto::media {

namespace {

namespace audio = platform::audio;
using audio::Hresult;

// Runs the capture thread in three phases, all driven by audio_capture_shared_mode_thread. First,
// CaptureThread sets up COM, its samples-ready event and a shared-mode stream on the chosen
// microphone. Then run_loop hands capture_period and capture_dummy_period to run_reroute_loop.
// Last, finish undoes the registrations before release() frees the endpoint objects. open_stream
// answers most failures by setting dummy instead of ending the thread; only a failed
// multimedia-class join skips the loop. CapturePeriodState carries the block size, the channel
// count, a one-block buffer and a raw pointer to the capture client that CaptureThread owns.
constexpr const char* kFn = "audio_capture_shared_mode_thread";
// AUDCLNT_E_BUFFER_OPERATION_PENDING: the stream is being reset while a packet is asked for.
constexpr Hresult kAudclntEBufferOperationPending = audio::hresult(0x8889000Bu);

// Given to run_reroute_loop in run_loop; the render thread passes its own set, so these strings
// and the microphone warning tell the two threads apart.
constexpr RerouteLoopLines kLoopLines = {"Received Capture Thread Shutdown Event ....\n", "cp event set pick device\n",
                                         AudioWarning::kMicUnavailable};

// COM and the named events failing end the program; without the unnamed samples-ready event the
// thread ends at once.
using platform::ResetMode;
// samples_ready is auto-reset, so each engine signal wakes exactly one period. Failure gives
// EndNow, which the thread function answers with release() and an immediate return, skipping
// open_stream and finish.
constexpr RerouteEventStep kEventSteps[] = {
    {&RerouteEndpoint::samples_ready, ResetMode::Auto, "Unable to create samples ready event", true,
     RerouteSetupFailure::EndNow},
};

// Rows marked true also set the pick-device event (invalidated device, audio service not running);
// the rest only log. The closing zero-code row has no line, so report logs an unlisted result as a
// warning with its hex value.
constexpr RerouteErrorRow kGetBufferErrors[] = {
    {audio::kAudclntEDeviceInvalidated, "CAPTURE: AUDCLNT_E_DEVICE_INVALIDATED", true},
    {audio::kAudclntEServiceNotRunning, "CAPTURE: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
    {audio::kAudclntEOutOfOrder, "CAPTURE: AUDCLNT_E_OUT_OF_ORDER", false},
    {kAudclntEBufferOperationPending, "CAPTURE: AUDCLNT_E_BUFFER_OPERATION_PENDING", false},
    {audio::kEPointer, "CAPTURE: E_POINTER(in parameters are NULL)", false},
    {0, nullptr, false},  // an information line with the result
};
// Here the closing row carries a line, so an unlisted release failure is logged as that text
// without its value.
constexpr RerouteErrorRow kReleaseBufferErrors[] = {
    {audio::kAudclntEDeviceInvalidated, "CAPTURE: AUDCLNT_E_DEVICE_INVALIDATED", true},
    {audio::kAudclntEServiceNotRunning, "CAPTURE: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
    {audio::kAudclntEOutOfOrder, "CAPTURE: AUDCLNT_E_OUT_OF_ORDER", false},
    {audio::kAudclntEInvalidSize, "CAPTURE: AUDCLNT_E_INVALID_SIZE", false},
    {0, "Failed to release the buffer", false},
};

// Logs the chosen row's line as an error; a row without a line logs the raw result as a warning
// instead. pick_device is set after the log, only for rows flagged so.
void report(std::span<const RerouteErrorRow> rows, Hresult hr, platform::EventObject& pick_device) {
  const RerouteErrorRow& row = reroute_error_row(rows, hr);
  if (row.line != nullptr) {
    log_err(kFn, __LINE__, "%s\n", row.line);
  } else {
    log_msg(ZELTO_DBG_WRN, "CAPTURE: 0x%08x\n", static_cast<uint32_t>(hr));
  }
  if (row.pick) pick_device.set();
}

// The bytes a block is stored with: channel 0 alone for an endpoint of more than two channels.
std::size_t stored_bytes(uint16_t block_bytes, uint16_t channels) {
  // Example: a 1920-byte block on a 4-channel endpoint stores 480 bytes of one channel; on a
  // stereo endpoint it stores all 1920. Both are capped at kCaptureSlotBytes.
  const std::size_t n = channels > 2 ? block_bytes / channels : block_bytes;
  return std::min(n, kCaptureSlotBytes);
}
// Must agree with stored_bytes: more than two channels are reduced to one, so the ring is told the
// stored layout, not the endpoint's.
uint16_t stored_channels(uint16_t channels) { return channels > 2 ? 1 : channels; }

// The block (zeros for none) goes to the ring only while a request waits.
bool store_if_requested(SoftDevice& sd, const uint8_t* block, std::size_t n, uint16_t channels) {
  // The return value alone decides whether cp_complete is set, so the link thread is woken only
  // for a block that was stored.
  return sd.cp_ring.cp_ring_write_if_requested(block, n, channels);
}

}  // namespace

// A zero channel count becomes kRerouteDummyChannels, and block is sized from the adjusted count,
// so a dummy period still stores a full-sized block.
CapturePeriodState::CapturePeriodState(uint16_t block_bytes_, uint16_t channels_)
    : block_bytes(block_bytes_),
      channels(channels_ == 0 ? kRerouteDummyChannels : channels_),
      block(stored_bytes(block_bytes, channels)) {}

void capture_period(SoftDevice& sd, CapturePeriodState& st, platform::EventObject& cp_complete,
                    platform::EventObject& pick_device) {
  uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
  Hresult hr = st.capture->get_buffer(&data, &frames, &flags);
  // An empty buffer is a success code, so it is tested before failed(). No packet was acquired, so
  // release_buffer is not called.
  if (hr == audio::kAudclntSBufferEmpty) {
    log_err(kFn, __LINE__, "CAPTURE: AUDCLNT_S_BUFFER_EMPTY\n");
    return;
  }
  // No packet is held on failure either, so the period ends after report without releasing.
  if (audio::failed(hr)) {
    report(kGetBufferErrors, hr, pick_device);
    return;
  }
  // A packet flagged silent, or one without a data pointer, is stored as zeros rather than read.
  const bool silent = (flags & audio::kBufferFlagsSilent) != 0 || data == nullptr;
  // At most the packet is copied; a shorter packet leaves silence behind it.
  const std::size_t frame_bytes = static_cast<std::size_t>(kRerouteSampleBytes) * st.channels;
  const std::size_t packet_bytes = static_cast<std::size_t>(frames) * frame_bytes;
  std::size_t copied = 0;
  // Example with 6 channels: frame_bytes spans six samples, and the loop copies only the first
  // sample of each frame, for as many frames as block holds samples.
  if (!silent && st.channels > 2) {
    const std::size_t n = std::min<std::size_t>(frames, st.block.size() / kRerouteSampleBytes);
    for (std::size_t f = 0; f < n; ++f) {
      std::memcpy(st.block.data() + f * kRerouteSampleBytes, data + f * frame_bytes, kRerouteSampleBytes);
    }
    copied = n * kRerouteSampleBytes;
  } else if (!silent) {
    // Mono or stereo packets are copied whole, cut at the block size when longer.
    copied = std::min(packet_bytes, st.block.size());
    std::memcpy(st.block.data(), data, copied);
  }
  // Zeros whatever the packet did not fill, which also clears the previous period's bytes after a
  // silent or short packet.
  std::memset(st.block.data() + copied, 0, st.block.size() - copied);
  // The block is built every period but written only while the host has a request waiting;
  // cp_complete then tells the link thread to answer it.
  if (store_if_requested(sd, st.block.data(), st.block.size(), stored_channels(st.channels))) cp_complete.set();
  // Releases every frame of the packet, including any beyond what the block held, so surplus
  // frames are dropped rather than carried into the next period.
  hr = st.capture->release_buffer(frames);
  if (audio::failed(hr)) report(kReleaseBufferErrors, hr, pick_device);
}

// Stands in for capture_period when there is no stream: a null block makes the ring store zeros of
// the same size and layout. cp_complete is set only when a request took it.
void capture_dummy_period(SoftDevice& sd, CapturePeriodState& st, platform::EventObject& cp_complete) {
  if (store_if_requested(sd, nullptr, st.block.size(), stored_channels(st.channels))) cp_complete.set();
}

namespace {

// Adds the context, a non-owning watcher pointer and the capture client to RerouteEndpoint.
// run_loop lends the capture client by raw pointer, and finish resets it.
struct CaptureThread : RerouteEndpoint {
  explicit CaptureThread(const RerouteContext& c) : ctx(c) {}

  // Held by reference, so the context given to the thread function must outlive this object.
  const RerouteContext& ctx;
  // Points at the thread function's stack object. open_stream registers it and finish unregisters
  // it.
  AudioDeviceNotificationClient* watcher = nullptr;
  std::shared_ptr<audio::CaptureClient> capture;

  // Set-up steps 2 and 3.
  RerouteSetup enter_and_create_events() {
    // EndProgram is the failure answer for the shared steps, while kEventSteps gives samples_ready
    // its own EndNow.
    return RerouteEndpoint::enter_and_create_events(kFn, RerouteSetupFailure::EndProgram, kEventSteps);
  }

  // Set-up steps 4 to 11; any failure but the multimedia class's leaves the thread in dummy mode.
  RerouteSetup open_stream() {
    // Without an enumerator there is nothing to watch or pick, so the thread goes to dummy mode
    // but still returns Done, and ready is set.
    Hresult hr = audio::create_device_enumerator(&enumerator);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "dummy %s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    // A failed registration is only logged; endpoint_registered stays false, so finish skips the
    // unregister.
    hr = enumerator->register_endpoint_notification_callback(watcher);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "%s %d  pCaptureEnumerator->RegisterEndpointNotificationCallback failed0x%08x\n", kFn,
              __LINE__, static_cast<uint32_t>(hr));
    } else {
      endpoint_registered = true;
    }
    // Without the multimedia class the thread returns EndWithoutReady. The thread function then
    // sets no ready, runs no loop and goes straight to finish.
    pro_audio.emplace("Capture");
    if (!pro_audio->joined()) {
      pro_audio.reset();
      return RerouteSetup::EndWithoutReady;
    }
    audio::WaveFormat format;
    hr = PickDevice(&device, &client, &format, kCaptureFlow, &rate, ctx.device);
    // config_failed makes enter_dummy_at_setup raise the configuration warning instead of the
    // no-microphone one.
    if (hr == audio::kAudclntEUnsupportedFormat) config_failed = true;
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "dummy %s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    hr = initialize_stream(adopt_mix_format(format, ZELTO_DBG_INFO, "Init: Capture device details\n"));
    if (audio::failed(hr)) {
      if (hr == audio::kAudclntEUnsupportedFormat || hr == audio::kAudclntEEndpointCreateFailed) {
        config_failed = true;
        log_err(kFn, __LINE__, "Capture thread: AUDCLNT_E_UNSUPPORTED_FORMAT\n");
      }
      log_err(kFn, __LINE__, "Dummy Capture Init failed: %s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    // Session steps come after the stream exists. session_registered is set only once both
    // succeed, so finish unregisters only a registration that exists.
    hr = client->get_session_control(&session);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "Unable to retrieve session control: %x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    hr = session->register_audio_session_notification(watcher);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "Unable to register for stream switch notifications: %x\n", static_cast<uint32_t>(hr));
      dummy = true;
      return RerouteSetup::Done;
    }
    session_registered = true;
    // A failed start keeps the result Done but marks dummy, which the thread function handles
    // after ready is set.
    dummy = !start_stream();
    return RerouteSetup::Done;
  }

  // Set-up step 11.
  bool start_stream() {
    int64_t default_period = 0;
    int64_t minimum_period = 0;
    // The device periods are only logged; this call's result is not checked.
    client->get_device_period(&default_period, &minimum_period);
    log_msg(ZELTO_DBG_WRN, "CAPTURE defaultDevicePeriod %ld minimumDevicePeriod %ld\n",
            static_cast<long>(default_period), static_cast<long>(minimum_period));
    uint32_t buffer_frames = 0;
    // The buffer size is also only logged, because the capture loop works per packet.
    Hresult hr = client->get_buffer_size(&buffer_frames);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "%s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      return false;
    }
    log_msg(ZELTO_DBG_WRN, "Sharedmode Capture buffersize %d\n", static_cast<int>(buffer_frames));
    // Binds samples_ready to the stream so the engine signals it as packets arrive; these wakes
    // pace the capture loop.
    hr = client->set_event_handle(samples_ready);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "%s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      return false;
    }
    hr = client->get_capture_client(&capture);
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "dummy %s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      return false;
    }
    hr = client->start();
    if (audio::failed(hr)) {
      log_err(kFn, __LINE__, "dummy %s %d 0x%08x\n", kFn, __LINE__, static_cast<uint32_t>(hr));
      return false;
    }
    return true;
  }

  // Set-up step 13.
  void enter_dummy_at_setup() {
    // The capture client goes first, then the endpoint objects held by RerouteEndpoint. The
    // warning names a configuration failure when config_failed was set.
    capture.reset();
    drop_endpoint();
    ctx.shell.audio_warning(config_failed ? AudioWarning::kMicConfigFailed : AudioWarning::kNoMic);
  }

  void run_loop() {
    CapturePeriodState st(reroute_block_bytes(rate, channels), channels);
    // A raw pointer: capture stays owned here and is reset only in finish, after the loop has
    // returned.
    st.capture = capture.get();
    // The first callback runs a period on the live stream, the second a dummy period.
    run_reroute_loop(
        *this, ctx.shell, kLoopLines, [&] { capture_period(ctx.device, st, *complete, *pick_device); },
        [&] { capture_dummy_period(ctx.device, st, *complete); });
  }

  // End steps 2 to 5.
  void finish() {
    log_msg(ZELTO_DBG_WRN, "%d: Capture thread Exit ............. \n", __LINE__);
    // Unregisters only what open_stream registered, session first, while watcher is still alive on
    // the thread function's stack.
    if (session_registered) {
      const Hresult hr = session->unregister_audio_session_notification(watcher);
      if (audio::failed(hr)) {
        log_err(kFn, __LINE__, "Unable to register for stream switch notifications: %x\n", static_cast<uint32_t>(hr));
      }
    }
    if (endpoint_registered) {
      const Hresult hr = enumerator->unregister_endpoint_notification_callback(watcher);
      if (audio::failed(hr)) {
        log_err(kFn, __LINE__, "%s %d  pCaptureEnumerator->RegisterEndpointNotificationCallback failed0x%08x\n", kFn,
                __LINE__, static_cast<uint32_t>(hr));
      }
    }
    // The capture client is dropped before release() frees the client it came from.
    capture.reset();
    release();
  }
};

}  // namespace

// watcher lives on this frame for the thread's whole life, and the four capture events are handed
// over before set-up. finish runs on every path except EndNow.
void audio_capture_shared_mode_thread(const RerouteContext& c) {
  const DeviceEvents& events = c.events;
  AudioDeviceNotificationClient watcher(kCaptureFlow, events, c.device, c.streams);
  log_msg(ZELTO_DBG_WRN, "Audio Capture Thread (in shared mode) Launched %s \n", "NULL");
  CaptureThread t(c);
  t.watcher = &watcher;
  t.take_events(events.cp_complete, events.cp_ready, events.cp_start_stop, events.cp_pick_device);
  // EndNow happens before anything is registered, so release() alone frees what was taken and
  // finish is skipped.
  if (t.enter_and_create_events() == RerouteSetup::EndNow) {
    t.release();
    return;
  }
  // ready is set before dummy mode is entered, so waiters proceed whether or not a microphone was
  // opened.
  if (t.open_stream() == RerouteSetup::Done) {
    t.ready->set();
    if (t.dummy) t.enter_dummy_at_setup();
    log_msg(ZELTO_DBG_WRN, "Capture thread initialization is done: \n");
    log_msg(ZELTO_DBG_WRN, "Audio Capture thread is running .......... %d\n\n\n",
            reroute_block_bytes(t.rate, t.channels));
    t.run_loop();
    // The stream is stopped after the loop and before finish releases the client, and only if a
    // client is still held.
    if (t.client) {
      const Hresult hr = t.client->stop();
      if (audio::failed(hr)) log_err(kFn, __LINE__, "hr=0x%08x\n", static_cast<uint32_t>(hr));
    }
  }
  t.finish();
}

}  // namespace zelto::media
