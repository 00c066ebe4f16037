// What the re-route render and capture threads share: the block length, the 16-bit rewrite of
// the endpoint's mix format, the loop's waits and the error-row look-up.
#include <array>

#include "common/log.h"
#include "common/shell_events.h"
#include "media/media_namespace.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/reroute_stream.h"
#include "media/reroute/reroute_threads.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"
#include "platform/os/win_types.h"

namespace zelto::media {

namespace {

// Maps a failed step's action to the set-up result; EndProgram falls through to the process exit
// and never returns.
RerouteSetup fail_setup(RerouteSetupFailure failure) {
  switch (failure) {
    case RerouteSetupFailure::EndWithoutReady:
      return RerouteSetup::EndWithoutReady;
    case RerouteSetupFailure::EndNow:
      return RerouteSetup::EndNow;
    case RerouteSetupFailure::EndProgram:
      break;
  }
  platform::exit_process(kRerouteSetupFailureExitStatus);
}

}  // namespace

// The rate is cut to whole kHz before scaling: 48000 Hz with 2 channels gives 48 * 2 * 20 = 1920
// bytes, and 44100 Hz mono gives 44 * 20 = 880.
uint16_t reroute_block_bytes(int32_t rate, uint16_t channels) {
  return static_cast<uint16_t>(static_cast<uint32_t>(rate / kRerouteHzPerKhz) * channels *
                               kRerouteBlockBytesPerKhzChannel);
}

void rewrite_mix_format_pcm16(platform::audio::WaveFormat& format, int32_t rate) {
  format.sub_format = platform::audio::kSubtypePcm;
  format.samples_per_sec = static_cast<uint32_t>(rate);
  format.bits_per_sample = kRerouteSampleBits;
  format.valid_bits_per_sample = kRerouteSampleBits;
  // 16-bit samples make a frame 2 bytes per channel: stereo at 48000 Hz gives block_align 4 and
  // avg_bytes_per_sec 192000.
  format.block_align = static_cast<uint16_t>(kRerouteSampleBytes * format.channels);
  format.avg_bytes_per_sec = static_cast<uint32_t>(format.block_align) * static_cast<uint32_t>(rate);
}

RerouteWake reroute_wait(platform::EventObject& gate, platform::EventObject& stop, platform::EventObject& pick_device,
                         platform::EventObject* samples_ready, bool dummy) {
  const std::array<platform::Waitable*, 2> at_gate = {&gate, &stop};
  // Any result other than the gate itself, the stop event included, counts as Shutdown.
  if (platform::wait_any(at_gate, platform::kInfinite) != platform::kWaitObject0) return RerouteWake::Shutdown;

  // With no samples-ready event the dummy branch is taken even in normal mode, and pick_device is
  // not waited on, so a pick-device signal then goes unseen.
  if (dummy || samples_ready == nullptr) {
    const platform::Dword r = platform::wait_one(stop, kRerouteDummyPeriodMs);
    if (r == platform::kWaitTimeout) return RerouteWake::Period;
    if (r == platform::kWaitObject0) return RerouteWake::Shutdown;
    return RerouteWake::Other;
  }
  const std::array<platform::Waitable*, 3> objects = {&stop, &pick_device, samples_ready};
  switch (platform::wait_any(objects, platform::kInfinite)) {
    case platform::kWaitObject0:
      return RerouteWake::Shutdown;
    case platform::kWaitObject0 + 1:
      return RerouteWake::PickDevice;
    case platform::kWaitObject0 + 2:
      return RerouteWake::Period;
    default:
      return RerouteWake::Other;
  }
}

const RerouteErrorRow& reroute_error_row(std::span<const RerouteErrorRow> rows, platform::audio::Hresult hr) {
  // The last row is never compared: `i + 1 < size` stops before it, so it answers every unmatched
  // result, and `rows` must hold at least that row.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    if (rows[i].hr == hr) return rows[i];
  }
  return rows.back();
}

RerouteSetup RerouteEndpoint::enter_and_create_events(const char* fn, RerouteSetupFailure com_failure,
                                                      std::span<const RerouteEventStep> steps) {
  const platform::audio::Hresult hr = platform::audio::com_initialize(platform::audio::Apartment::MultiThreaded);
  if (platform::audio::failed(hr)) {
    log_err(fn, __LINE__, "hr=0x%08x\n", static_cast<uint32_t>(hr));
    return fail_setup(com_failure);
  }
  // Set only once COM was entered, so release() leaves COM only when this call entered it.
  com_entered = true;
  for (const RerouteEventStep& step : steps) {
    // The step's member pointer chooses which of this endpoint's events is created; events made
    // before a failing step stay open until release().
    platform::Event& e = this->*step.event;
    e = platform::create_event(step.mode, false);
    if (e) continue;
    if (step.with_error) {
      log_err(fn, __LINE__, "%s: %d.\n", step.failure_line, static_cast<int>(platform::get_last_error()));
    } else {
      log_err(fn, __LINE__, "%s", step.failure_line);
    }
    return fail_setup(step.failure);
  }
  return RerouteSetup::Done;
}

platform::audio::WaveFormat RerouteEndpoint::adopt_mix_format(platform::audio::WaveFormat format, uint32_t level,
                                                              const char* title) {
  // Uses the member `rate`, so the endpoint's rate must already be stored here; the returned copy
  // is the format initialize_stream needs.
  rewrite_mix_format_pcm16(format, rate);
  mix_format = format;
  channels = format.channels;
  log_msg(level, "%s", kRerouteSeparatorLine);
  log_msg(level, "%s", title);
  print_wave_format(format);
  log_msg(level, "%s", kRerouteSeparatorLine);
  return format;
}

platform::audio::Hresult RerouteEndpoint::initialize_stream(const platform::audio::WaveFormat& format) {
  return client->initialize(platform::audio::ShareMode::Shared, kRerouteStreamFlags, kRerouteBufferDurationHns,
                            kReroutePeriodicityHns, format);
}

void RerouteEndpoint::drop_endpoint() {
  // The enumerator and session are kept so their unregistration can still use them.
  rate = kRerouteDummyRate;
  channels = kRerouteDummyChannels;
  mix_format.reset();
  client.reset();
  device.reset();
}

void RerouteEndpoint::release() {
  // The multimedia class is left before the client and device it was taken for are released.
  pro_audio.reset();
  mix_format.reset();
  client.reset();
  device.reset();
  session.reset();
  enumerator.reset();
  for (platform::Event* e : {&complete, &ready, &gate, &samples_ready, &pick_device}) e->reset();
  if (com_entered) platform::audio::com_uninitialize();
  // Clearing the flag keeps a second release() from leaving COM twice.
  com_entered = false;
}

void run_reroute_loop(RerouteEndpoint& ep, ShellEvents& shell, const RerouteLoopLines& lines,
                      const std::function<void()>& period, const std::function<void()>& dummy_period) {
  platform::EventObject& stop = *platform::this_worker_stop_event();
  for (;;) {
    switch (reroute_wait(*ep.gate, stop, *ep.pick_device, ep.samples_ready.get(), ep.dummy)) {
      case RerouteWake::Shutdown:
        log_msg(ZELTO_DBG_WRN, "%s", lines.shutdown);
        return;
      case RerouteWake::PickDevice:
        log_msg(ZELTO_DBG_WRN, "%s", lines.pick_device);
        // From here `dummy` stays true, so later waits take the dummy branch and never see
        // pick_device again; that is why the warning comes once per run.
        ep.mix_format.reset();
        shell.audio_warning(lines.unavailable_warning);
        ep.dummy = true;
        break;
      case RerouteWake::Period:
        if (ep.dummy) {
          dummy_period();
        } else {
          period();
        }
        break;
      // An unexpected wait result is ignored and the loop waits again.
      case RerouteWake::Other:
        break;
    }
  }
}

}  // namespace zelto::media
