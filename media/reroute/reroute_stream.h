#pragma once
// What the re-route render and capture threads share: the shared-mode stream they open on the
// PC's default endpoint, the wait of their loop, and one period of each, so that tests can drive
// a period with any endpoint answer without a thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/shell_events.h"
#include "media/media_namespace.h"
#include "media/playback/playback_pro_audio.h"
#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "softdev/soft_device.h"

namespace zelto::media {

// The shared-mode stream of both threads: event-driven, not remembered by the sound server, a
// 30 ms buffer, the engine's own period.
inline constexpr uint32_t kRerouteStreamFlags =
    platform::audio::kStreamFlagsEventCallback | platform::audio::kStreamFlagsNoPersist;
inline constexpr int64_t kRerouteBufferDurationHns = 30 * platform::audio::kHundredNsPerMs;
inline constexpr int64_t kReroutePeriodicityHns = 0;
// The rate and channel count of a thread before (and without) an endpoint.
inline constexpr int32_t kRerouteDummyRate = 48000;
inline constexpr uint16_t kRerouteDummyChannels = 1;
// Without an endpoint, a period every 10 ms answers the host's stream.
inline constexpr platform::Dword kRerouteDummyPeriodMs = 10;
// A block is 10 ms of 16-bit PCM: 20 bytes per kHz and channel.
inline constexpr uint32_t kRerouteBlockBytesPerKhzChannel = 20;
inline constexpr int32_t kRerouteHzPerKhz = 1000;
inline constexpr uint16_t kRerouteSampleBits = 16;
inline constexpr uint16_t kRerouteSampleBytes = kRerouteSampleBits / 8;
// The line that frames a format's details in the log: 63 dots.
inline constexpr const char* kRerouteSeparatorLine =
    "...............................................................\n";

// The bytes of one block at `rate` and `channels`, cut to 16 bits as the block length is kept.
uint16_t reroute_block_bytes(int32_t rate, uint16_t channels);

// The endpoint's mix format made 16-bit integer PCM at `rate`; the tag, channel count, channel
// mask and extension size stay the endpoint's.
void rewrite_mix_format_pcm16(platform::audio::WaveFormat& format, int32_t rate);

// What woke a thread's loop.
enum class RerouteWake { Shutdown, PickDevice, Period, Other };

// One pass of the loop's waits: the gate or `stop` (the worker's stop event) without limit, then
// in normal mode `stop`, the pick-device and the samples-ready event (in that precedence), in
// dummy mode `stop` for at most 10 ms (the time-out being the period). `stop` wakes as Shutdown.
RerouteWake reroute_wait(platform::EventObject& gate, platform::EventObject& stop, platform::EventObject& pick_device,
                         platform::EventObject* samples_ready, bool dummy);

// How a thread's set-up goes on: done, or the thread ends before it reports itself ready, or at
// once (releasing what it holds). A failure that ends the program never comes back.
enum class RerouteSetup { Done, EndWithoutReady, EndNow };
// What a failed set-up step does: one of the ends above, or the end of the program (with
// kRerouteSetupFailureExitStatus, as every fatal failure ends it).
enum class RerouteSetupFailure { EndWithoutReady, EndNow, EndProgram };
inline constexpr int kRerouteSetupFailureExitStatus = 1;

struct RerouteEndpoint;
// One event of a thread's set-up: the member it goes to, its reset mode, and on failure its line
// (followed by ": <system error>." when `with_error`) and what the failure does.
struct RerouteEventStep {
  platform::Event RerouteEndpoint::*event;
  platform::ResetMode mode;
  const char* failure_line;
  bool with_error;
  RerouteSetupFailure failure;
};

// What both threads hold from their set-up to their end (the flow's own render or capture client
// is the thread's).
struct RerouteEndpoint {
  bool com_entered = false;
  platform::Event complete, ready, gate, samples_ready, pick_device;
  std::shared_ptr<platform::audio::DeviceEnumerator> enumerator;
  bool endpoint_registered = false;
  std::optional<ProAudioScope> pro_audio;
  std::shared_ptr<platform::audio::Device> device;
  std::shared_ptr<platform::audio::AudioClient> client;
  std::optional<platform::audio::WaveFormat> mix_format;
  std::shared_ptr<platform::audio::SessionControl> session;
  bool session_registered = false;
  int32_t rate = kRerouteDummyRate;
  uint16_t channels = kRerouteDummyChannels;
  bool dummy = false;
  bool config_failed = false;

  // Set-up step 1: the whole run's events this thread signals and waits on.
  void take_events(platform::Event complete_event, platform::Event ready_event, platform::Event gate_event,
                   platform::Event pick_device_event) {
    complete = std::move(complete_event);
    ready = std::move(ready_event);
    gate = std::move(gate_event);
    pick_device = std::move(pick_device_event);
  }
  // Set-up steps 2 and 3: COM (a failure writes its result at `fn` and does `com_failure`), then
  // the thread's own events in the order of `steps`.
  RerouteSetup enter_and_create_events(const char* fn, RerouteSetupFailure com_failure,
                                       std::span<const RerouteEventStep> steps);
  // Set-up step 8: the picked mix format made 16-bit PCM, its channel count taken and its
  // details logged (`title` between two separator lines at `level`).
  platform::audio::WaveFormat adopt_mix_format(platform::audio::WaveFormat format, uint32_t level, const char* title);
  // Set-up step 9: the shared-mode stream in that format.
  platform::audio::Hresult initialize_stream(const platform::audio::WaveFormat& format);
  // Dummy mode at set-up: the endpoint, its client and format go (the enumerator and the session
  // control stay for their unregistration); rate and channels become the dummy's.
  void drop_endpoint();
  // The end: the multimedia class left, everything released, the events closed, COM left.
  void release();
};

// The lines and the warning of one thread's loop.
struct RerouteLoopLines {
  const char* shutdown;
  const char* pick_device;
  AudioWarning unavailable_warning;
};
// The loop until shutdown: each period runs `period` (normal mode) or `dummy_period`; the
// pick-device event gives the endpoint up for the rest of the run, with one warning.
// `shell` hears the warning.
void run_reroute_loop(RerouteEndpoint& ep, ShellEvents& shell, const RerouteLoopLines& lines,
                      const std::function<void()>& period, const std::function<void()>& dummy_period);

// One error row of a period's endpoint call: the line it writes and whether the endpoint is given
// up. A table ends with its "any other failure" row, whose result is never looked at.
struct RerouteErrorRow {
  platform::audio::Hresult hr;
  const char* line;
  bool pick;
};
const RerouteErrorRow& reroute_error_row(std::span<const RerouteErrorRow> rows, platform::audio::Hresult hr);

// ---- Render ------------------------------------------------------------------------------------

struct RenderPeriodState {
  RenderPeriodState(uint16_t block_bytes, uint16_t channels);
  platform::audio::AudioClient* client = nullptr;
  platform::audio::RenderClient* render = nullptr;
  uint32_t buffer_frames = 0;
  uint16_t block_bytes;
  uint16_t channels;
  uint32_t empty_reads = 0;
  // An endpoint with more than two channels: the block as stereo frames before they are spread.
  std::vector<uint8_t> stereo;
};

// Render empty reads: more than 100 count once in pb_rb_empty_log_count; the line is written while
// that count is below 30.
inline constexpr uint32_t kRenderEmptyReadsPerCount = 100;
inline constexpr int32_t kRenderEmptyCountLines = 30;

// One period with the endpoint: one block from the playback ring into the free part of the
// endpoint buffer (silence behind it), pb_complete set once the ring was read. Device errors set
// `pick_device`.
// The block comes from the playback ring of `sd`.
void render_period(SoftDevice& sd, RenderPeriodState& st, platform::EventObject& pb_complete,
                   platform::EventObject& pick_device);
// One period without an endpoint: one slot consumed, pb_complete set.
void render_dummy_period(SoftDevice& sd, RenderPeriodState& st, platform::EventObject& pb_complete);

// ---- Capture -----------------------------------------------------------------------------------

struct CapturePeriodState {
  CapturePeriodState(uint16_t block_bytes, uint16_t channels);
  platform::audio::CaptureClient* capture = nullptr;
  uint16_t block_bytes;
  uint16_t channels;
  // The block as it is stored: the packet's first bytes (channel 0 only for more than two
  // channels), zeros behind a shorter packet.
  std::vector<uint8_t> block;
};

// One period with the endpoint: the next packet becomes one capture block while an isochronous
// IN request waits (cp_complete set), else it is dropped. Device errors set `pick_device`.
// The block goes to the capture ring of `sd`.
void capture_period(SoftDevice& sd, CapturePeriodState& st, platform::EventObject& cp_complete,
                    platform::EventObject& pick_device);
// One period without an endpoint: a block of silence while a request waits.
void capture_dummy_period(SoftDevice& sd, CapturePeriodState& st, platform::EventObject& cp_complete);

}  // namespace zelto::media
