/*
 * Runs one session from the events to the teardown. It builds a Session from the inputs and makes
 * the plug-in's events, then loads the emulated USB device. Next it starts the worker threads in a
 * fixed order: soft device, interrupt endpoint, playback audio when enabled, then keep-alive. A
 * failed start after the soft-device thread sets link_down, which skips reception but still runs
 * the full teardown. Reception blocks until the link ends, and the teardown then stops each thread
 * and releases the bus in an order that keeps threads from using freed state.
 */
#include "link/pairing/session_setup.h"

#include <memory>

#include "common/log.h"
#include "common/run.h"
#include "common/soft_device_state.h"
#include "link/link_namespace.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session.h"
#include "link/pairing/session_events.h"
#include "link/pairing/session_inputs.h"
#include "link/transport/keep_alive.h"
#include "link/xml/link_reception.h"
#include "media/media_streams.h"
#include "media/playback/playback_threads.h"
#include "platform/os/event.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/bus_binding.h"
#include "softdev/usbip/session_threads.h"

namespace zelto::link {

namespace {

constexpr const char* kFn = "discovery_server";

// A failed start of a later worker: the session tears down without reading the link.
void thread_start_failed(Session& session, const char* text) {
  // The function goes on after this. link_down = 1 keeps run_control_link_reception from running,
  // so the session falls straight through to the teardown.
  log_err(kFn, __LINE__, "%s\n", text);
  session.pairing().link_down.store(1);
  session.device().Soft_device_state.store(UNPAIRED);
}

// The unplug logs its status line and makes the pause after it itself.
void unplug(platform::DeviceHandle& bus, int port) { zelto_unplug_usb_device(bus, port); }

}  // namespace

void run_session_setup_and_teardown(const SessionInputs& in, uint32_t phone_addr_be, const DeviceEvents* whole_run) {
  const Run& run = in.run;
  Session session(run, in.pairing, in.device, in.streams, in.shell);
  SoftDevice& sd = session.device();
  const bool playback = run.settings.PLAYBACK_MODE_EN != 0;
  // The phone's address is given to the media streams only in playback, where the audio threads
  // use it.
  if (playback) session.streams().media_phone_ip.store(phone_addr_be);

  DeviceEvents& ev = session.events();
  // The device is already marked unpaired by create_session_events; nothing has been plugged in,
  // so there is nothing to undo.
  if (!create_session_events(sd, ev, playback, whole_run)) return;
  // Clears any link_down left from an earlier session, so reception runs unless a later step
  // fails.
  session.pairing().link_down.store(0);

  std::unique_ptr<platform::DeviceHandle> bus;
  // A negative port means the device could not be loaded. `bus` is then not used.
  const int port = zelto_load_usb_device(bus, zelto_fill_plugin_record(sd, run.settings));
  if (port < 0) {
    log_err(kFn, __LINE__, "query\n");
    // A missing driver stops the whole program: the user is told, exit code 1 is set, and the stop
    // wakes only the waiters.
    in.shell.fatal_error(kDriverMissingBoxText, platform::ui::Icon::Warning);
    log_err(kFn, __LINE__, "%s\n", kDriverMissingBoxText);
    sd.Soft_device_state.store(UNPAIRED);
    run.program.fatal_exit_code.store(1);
    run.program.stop(StopWakes::WaitsOnly);
    return;
  }
  log_msg(ZELTO_DBG_WRN, "opened the Zelto driver node.....\n");
  log_msg(ZELTO_DBG_WRN, "%s: %d Soft_device_state ENUMERATING\n", kFn, __LINE__);

  // The thread gets a raw pointer; `bus` keeps ownership and is reset only after this thread has
  // been stopped.
  platform::DeviceHandle* bus_handle = bus.get();
  // The stream switches on the link thread open and close this plug-in's gates.
  sd.attach_events(&ev);
  // Both are attached before the thread starts, so that the thread sees them from its first step.
  sd.attach_session_state(session.shared_device_state());
  if (!session.start_thread(
          kSlotLinkSoftDevice, "zelto_th_link_soft_device",
          [bus_handle](const SessionThreadsContext& c) { zelto_th_link_soft_device(bus_handle, c.device_session); })) {
    log_err(kFn, __LINE__, "Error in Creating Softdevice thread, unplug the device\n");
    // Here no other thread is running yet, so this path undoes the plug-in itself and skips
    // reception and the teardown.
    sd.attach_events(nullptr);
    sd.attach_session_state(nullptr);
    unplug(*bus, port);
    bus.reset();
    sd.Soft_device_state.store(UNPAIRED);
    return;
  }
  if (!session.start_thread(kSlotInterruptEp, "zelto_th_interrupt_ep",
                            [](const SessionThreadsContext& c) { zelto_th_interrupt_ep(c.device_session); })) {
    thread_start_failed(session, "Error in Creating interrupt ep thread");
  }
  // Becomes false only when the render thread did not signal pb_ready in time. Capture, receive
  // and keep-alive are then never started.
  bool render_ready = true;
  if (playback) {
    if (!session.start_thread(kSlotRender, "zelto_audio_render_playback",
                              [](const SessionThreadsContext& c) { zelto_audio_render_playback(c.media_session); })) {
      thread_start_failed(session, "Error in Creating zelto audio playback thread");
    }
    log_msg(ZELTO_DBG_WRN, "Waiting for audio_render_thread function to initialize.....\n");
    // pb_ready exists only in playback (see session_events). The wait lasts at most
    // kRenderReadyTimeoutMs, 5000 ms.
    if (platform::wait_one(*ev.pb_ready, kRenderReadyTimeoutMs) != platform::kWaitObject0) {
      log_err(kFn, __LINE__, "Problem launching in audio playback thread\n");
      sd.Soft_device_state.store(UNPAIRED);
      session.pairing().link_down.store(1);
      render_ready = false;
    }
    if (render_ready) {
      if (!session.start_thread(kSlotCapture, "zelto_audio_capture_playback", [](const SessionThreadsContext& c) {
            zelto_audio_capture_playback(c.media_session);
          })) {
        thread_start_failed(session, "Error in Creating zelto audio capture thread");
      }
      if (!session.start_thread(kSlotReceive, "zelto_th_samples_receive",
                                [](const SessionThreadsContext& c) { zelto_th_samples_receive(c.media_session); })) {
        thread_start_failed(session, "Error in Creating Softdevice thread");
      }
    }
  }
  // Keep-alive starts in both modes, unless the playback render set-up failed.
  if (render_ready && !session.start_thread(kSlotKeepAlive, "zelto_th_keep_alive", [](const SessionThreadsContext& c) {
        zelto_th_keep_alive(c.pairing, c.phone_keepalive_age);
      })) {
    thread_start_failed(session, "Error in Creating Softdevice thread");
  }

  log_msg(ZELTO_DBG_INFO, "TCP Starts listening ...\n");
  if (session.pairing().link_down.load() == 0) run_control_link_reception(in, session.phone_keepalive_age());

  // Teardown, in its fixed order.
  if (ev.pb_start_stop) ev.pb_start_stop->reset();
  DeviceSessionState& host = session.device_state();
  host.spk_active.store(0);
  if (ev.cp_start_stop) ev.cp_start_stop->reset();
  host.mic_active.store(0);
  setConnectedInterface(session.pairing(), nullptr);
  log_msg(ZELTO_DBG_WRN, "detaching device\n");
  // Unplugging first lets the soft-device thread finish. Events and session state are detached
  // only after it has exited, and the bus is closed after that, because the thread holds
  // `bus_handle`.
  unplug(*bus, port);
  session.stop_thread(kSlotLinkSoftDevice, "Waiting for soft device thread to exit..........\n",
                      "Terminated softdevice thread\n");
  sd.attach_events(nullptr);
  sd.attach_session_state(nullptr);
  log_msg(ZELTO_DBG_WRN, "Closing the device handle\n");
  bus.reset();
  session.stop_thread(kSlotInterruptEp, "Waiting for interrupt thread to exit..........\n",
                      "Terminated interrupt endpoint thread\n");
  session.stop_thread(kSlotKeepAlive, "Waiting for keepalive thread to exit..........\n",
                      "Terminated keepalive thread\n");
  if (playback) {
    // The audio threads get their gate and active flag for their stop.
    session.stop_audio_thread(kSlotRender, ev.pb_start_stop, host.spk_active, "Waiting for render thread to exit\n",
                              "Terminated render thread\n");
    session.stop_audio_thread(kSlotCapture, ev.cp_start_stop, host.mic_active, "Waiting for capture thread to exit\n",
                              "Terminated capture thread\n");
    // The wait for the receive thread is bounded, and its end is logged only when the stop reports
    // success.
    if (session.stop_thread_bounded(kSlotReceive)) log_msg(ZELTO_DBG_WRN, "Terminated samples receive thread\n");
  }
}

}  // namespace zelto::link
