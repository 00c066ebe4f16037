#include "link/pairing/session_setup.h"

#include <memory>

#include "common/log.h"
#include "common/program.h"
#include "common/settings.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "link/link_namespace.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_events.h"
#include "link/transport/keep_alive.h"
#include "link/xml/control_phone_link.h"
#include "link/xml/link_reception.h"
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "media/playback/playback_threads.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/bus_binding.h"
#include "softdev/usbip/session_threads.h"

using platform::Event;
using platform::ResetMode;
using platform::WorkerHandle;

namespace zelto::link {

namespace {

constexpr const char* kFn = "discovery_server";

// A failed start of a later worker: the session tears down without reading the link.
void thread_start_failed(const char* text) {
  log_err(kFn, __LINE__, "%s\n", text);
  pairing_session().link_down.store(1);
  soft_device().Soft_device_state.store(UNPAIRED);
}

WorkerHandle start_into_slot(std::size_t slot, const char* name, std::function<void()> routine) {
  WorkerHandle w = platform::start_worker(name, std::move(routine));
  if (w) program().thread_handles.put(slot, w);
  return w;
}

// Stops one worker of the session: asks it to stop, waits for it without limit, closes it.
void stop_worker(std::size_t slot, const char* waiting_line, const char* done_line) {
  WorkerHandle w = program().thread_handles.get(slot);
  if (!w) return;
  w->request_stop();
  log_msg(ZELTO_DBG_WRN, "%s", waiting_line);
  w->wait_done(platform::kInfinite);
  program().thread_handles.clear_if(slot, w);
  w->close(kThreadJoinBoundMs);
  log_msg(ZELTO_DBG_WRN, "%s", done_line);
}

// As stop_worker, and the gate stands open while the thread leaves, then closes for good.
void stop_audio_worker(std::size_t slot, const Event& gate, std::atomic<int>& active, const char* waiting_line,
                       const char* done_line) {
  WorkerHandle w = program().thread_handles.get(slot);
  if (!w) return;
  w->request_stop();
  if (gate) gate->set();
  log_msg(ZELTO_DBG_WRN, "%s", waiting_line);
  w->wait_done(platform::kInfinite);
  if (gate) gate->reset();
  active.store(0);
  program().thread_handles.clear_if(slot, w);
  w->close(kThreadJoinBoundMs);
  log_msg(ZELTO_DBG_WRN, "%s", done_line);
}

// The unplug logs its status line and makes the pause after it itself.
void unplug(platform::DeviceHandle& bus, int port) { zelto_unplug_usb_device(bus, port); }

}  // namespace

void run_session_setup_and_teardown(uint32_t phone_addr_be, const DeviceEvents* whole_run) {
  SoftDevice& sd = soft_device();
  const bool playback = settings().PLAYBACK_MODE_EN != 0;
  if (playback) media_streams().media_phone_ip.store(phone_addr_be);

  // The soft device's threads below reach the phone through this session's control link, and
  // switch the call's media streams.
  install_control_phone_link();
  install_media_streams_control();
  // Shared with every thread of the session: the receive thread is waited for only with a bound,
  // and one left behind keeps the events it waits on.
  const auto events = std::make_shared<DeviceEvents>();
  DeviceEvents& ev = *events;
  if (!create_session_events(ev, playback, whole_run)) return;
  pairing_session().link_down.store(0);

  std::unique_ptr<platform::DeviceHandle> bus;
  const int port = zelto_load_usb_device(bus, zelto_fill_plugin_record());
  if (port < 0) {
    log_err(kFn, __LINE__, "query\n");
    shell_events().fatal_error(kDriverMissingBoxText, platform::ui::Icon::Warning);
    log_err(kFn, __LINE__, "%s\n", kDriverMissingBoxText);
    sd.Soft_device_state.store(UNPAIRED);
    program().fatal_exit_code.store(1);
    program().stop(StopWakes::WaitsOnly);
    return;
  }
  log_msg(ZELTO_DBG_WRN, "opened the Zelto driver node.....\n");
  log_msg(ZELTO_DBG_WRN, "%s: %d Soft_device_state ENUMERATING\n", kFn, __LINE__);

  platform::DeviceHandle* bus_handle = bus.get();
  // The stream switches on the link thread open and close this plug-in's gates.
  sd.attach_events(events.get());
  if (!start_into_slot(kSlotLinkSoftDevice, "zelto_th_link_soft_device",
                       [bus_handle, events] { zelto_th_link_soft_device(bus_handle, *events); })) {
    log_err(kFn, __LINE__, "Error in Creating Softdevice thread, unplug the device\n");
    sd.attach_events(nullptr);
    unplug(*bus, port);
    bus.reset();
    sd.Soft_device_state.store(UNPAIRED);
    return;
  }
  if (!start_into_slot(kSlotInterruptEp, "zelto_th_interrupt_ep", [events] { zelto_th_interrupt_ep(*events); })) {
    thread_start_failed("Error in Creating interrupt ep thread");
  }
  bool render_ready = true;
  if (playback) {
    if (!start_into_slot(kSlotRender, "zelto_audio_render_playback", [events] { zelto_audio_render_playback(*events); })) {
      thread_start_failed("Error in Creating zelto audio playback thread");
    }
    log_msg(ZELTO_DBG_WRN, "Waiting for audio_render_thread function to initialize.....\n");
    if (platform::wait_one(*ev.pb_ready, kRenderReadyTimeoutMs) != platform::kWaitObject0) {
      log_err(kFn, __LINE__, "Problem launching in audio playback thread\n");
      sd.Soft_device_state.store(UNPAIRED);
      pairing_session().link_down.store(1);
      render_ready = false;
    }
    if (render_ready) {
      if (!start_into_slot(kSlotCapture, "zelto_audio_capture_playback",
                           [events] { zelto_audio_capture_playback(*events); })) {
        thread_start_failed("Error in Creating zelto audio capture thread");
      }
      if (!start_into_slot(kSlotReceive, "zelto_th_samples_receive", [events] { zelto_th_samples_receive(*events); })) {
        thread_start_failed("Error in Creating Softdevice thread");
      }
    }
  }
  if (render_ready && !start_into_slot(kSlotKeepAlive, "zelto_th_keep_alive", zelto_th_keep_alive)) {
    thread_start_failed("Error in Creating Softdevice thread");
  }

  log_msg(ZELTO_DBG_INFO, "TCP Starts listening ...\n");
  if (pairing_session().link_down.load() == 0) run_control_link_reception();

  // Teardown, in its fixed order.
  if (ev.pb_start_stop) ev.pb_start_stop->reset();
  soft_device().spk_active.store(0);
  if (ev.cp_start_stop) ev.cp_start_stop->reset();
  soft_device().mic_active.store(0);
  setConnectedInterface(nullptr);
  log_msg(ZELTO_DBG_WRN, "detaching device\n");
  unplug(*bus, port);
  stop_worker(kSlotLinkSoftDevice, "Waiting for soft device thread to exit..........\n",
              "Terminated softdevice thread\n");
  sd.attach_events(nullptr);
  log_msg(ZELTO_DBG_WRN, "Closing the device handle\n");
  bus.reset();
  stop_worker(kSlotInterruptEp, "Waiting for interrupt thread to exit..........\n",
              "Terminated interrupt endpoint thread\n");
  stop_worker(kSlotKeepAlive, "Waiting for keepalive thread to exit..........\n",
              "Terminated keepalive thread\n");
  if (playback) {
    stop_audio_worker(kSlotRender, ev.pb_start_stop, soft_device().spk_active, "Waiting for render thread to exit\n",
                      "Terminated render thread\n");
    stop_audio_worker(kSlotCapture, ev.cp_start_stop, soft_device().mic_active,
                      "Waiting for capture thread to exit\n", "Terminated capture thread\n");
    if (WorkerHandle w = program().thread_handles.take(kSlotReceive)) {
      platform::stop_and_close(w, kThreadJoinBoundMs);
      log_msg(ZELTO_DBG_WRN, "Terminated samples receive thread\n");
    }
  }
}

}  // namespace zelto::link
