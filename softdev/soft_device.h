#pragma once
// The soft USB device: the session state, the audio rings and the request lists it shares with the
// audio threads, the phone link and the debug console, the GRUU hand-over, the heartbeat and
// sign-in flags, the first request seen and the audio controls. The program keeps one for its
// whole run, because all of this outlives a session (the capture indexes, the first request seen,
// the mute and the volume, the UC client probes, the HID request queue for the debug console); a
// test installs a fresh one for its own run. What one plug-in alone knows (the host's streams, the
// interfaces' alternates, the last request's number, the session's first heartbeat) is the
// session's own DeviceSessionState.
//
// Each list and ring is an object that keeps its lock inside and takes it in each member: the
// playback ring with the consumed-slot notices, the capture ring with the waiting isochronous IN
// requests, the interrupt IN requests, and the HID requests with the GRUU hand-over. No caller
// holds one of those locks, and no member holds two.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/soft_device_state.h"
#include "softdev/audio/capture_ring.h"
#include "softdev/audio/playback_ring.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/device/descriptors.h"
#include "softdev/device_events.h"
#include "softdev/device_session_state.h"
#include "softdev/hid/display_text.h"
#include "softdev/hid/gruu_refresh.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/hid/hid_requests.h"
#include "softdev/hid/signin_credentials.h"
#include "softdev/interrupt/interrupt_request_list.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/link_lines.h"

namespace zelto::softdev {

inline constexpr uint16_t kInitialVolume = 0xFFFB;

class SoftDevice {
 public:
  SoftDevice() = default;
  SoftDevice(const SoftDevice&) = delete;
  SoftDevice& operator=(const SoftDevice&) = delete;

  // Supervisor, once the bus driver is found: empties the four lists, each under its lock, in
  // their order.
  void create_shared_locks_and_lists();

  // The events of the plug-in in hand, which the stream switches of the audio class requests open
  // and close the gates of; nullptr while no device is plugged in. Their owner attaches them before
  // it starts the link thread and detaches them after that thread has ended.
  void attach_events(const DeviceEvents* events) { events_.store(events); }
  const DeviceEvents* events() const { return events_.load(); }

  // The state of the session plugged in now (nullptr: none), for the readers of the host's streams
  // outside the session's threads. Attached and detached with the events.
  void attach_session_state(std::shared_ptr<const DeviceSessionState> state) {
    session_state_.attach(std::move(state));
  }
  // Whether the host has the plugged-in session's speaker (microphone) stream open; 0 while no
  // session is plugged in, as a session's teardown leaves both.
  int speaker_active() const;
  int microphone_active() const;

  // The session state, written by the shell, the phone link and the soft USB device.
  std::atomic<int32_t> Soft_device_state{NOT_INITIALIZED};

  // The audio rings (softdev/audio/audio_rings.h): the playback ring with the consumed-slot
  // notices (isoch_out_done_head), the capture ring with the waiting isochronous IN requests
  // (isoch_in_req_head); each guards itself.
  PlaybackRing pb_ring;
  CaptureRing cp_ring;
  // The interrupt IN requests waiting for their report, and the HID request queue with the GRUU
  // hand-over; each guards itself.
  InterruptRequests interrupt_requests;
  HidRequests hid_requests;

  // Heartbeat supervision and sign-in flags of the interrupt endpoint thread, kept here because
  // they outlive a session: the missed ticks are not reset when a session starts; `reconnecting` is
  // read by the session loop after the session has ended, to pick the tray's state; the UC
  // client's sign-in window and a pending sign-in belong to the UC client, which outlives the link.
  std::atomic<uint32_t> hb_missed_ticks{0};
  std::atomic<int> reconnecting{0};
  std::atomic<int> signin_pending{0};
  std::atomic<int> signin_window{0};
  // The UC client's sign-in state as the last probe read it.
  std::atomic<int32_t> sfb_client_state{SFB_STATE_UNKNOWN};
  // Probes of the UC client made so far; counted over the whole run, never reset.
  std::atomic<int> sfb_probe_count{0};

  // Set by the first request of the program's run and never cleared.
  std::atomic<uint32_t> first_req_seen{0};
  // Set by the debug console's "stopPBAck": consumed playback slots are freed but never acknowledged.
  std::atomic<int> stop_pb_ack{0};

  // The audio control interface's mute and volume, kept for the whole run (a new session does not
  // reset what the host last set): the mute as the host sent it (0 or 1), the volume in the byte
  // order of the USB (low byte first).
  uint8_t m_bMuted = 0;
  uint16_t m_wVol = kInitialVolume;
  // Times the re-route render thread found the playback ring empty since the speaker stream last
  // went idle; the speaker's idle request logs it and starts the count again.
  std::atomic<int32_t> pb_rb_empty_log_count{0};

  // The render (PC speaker) and capture (PC microphone) sampling rates the device presents: the
  // re-route endpoint selection sets them, the plug-in and the descriptors read them. Kept for the
  // whole run.
  std::atomic<uint32_t> pb_samp_freq{kDefaultSampleRate};
  std::atomic<uint32_t> cp_samp_freq{kDefaultSampleRate};

  // State of the link thread's request handlers, which no other thread touches (so no lock); kept
  // for the whole run like the rest of the device. A fresh device starts from the defaults.
  DeviceDescriptors device_descriptors;  // as patched for the host so far
  SigninCredentials signin_help;         // the sign-in items the UC client sends in chunks
  DisplayText display_text;              // the caller text being collected for the phone
  GruuRefresh gruu_refresh;              // heartbeats until the GRUU is delivered anew
  LinkLines link_lines;                  // the throttles of the lines about what the host sends

 private:
  std::atomic<const DeviceEvents*> events_{nullptr};
  AttachedSessionState session_state_;
};

// The installed soft device, or the program's own while none is installed. One atomic load: the
// 10 ms paths take it once per call.
SoftDevice& soft_device();
// Makes `device` the program's (nullptr: its own again); it must outlive its installation.
void install_soft_device(SoftDevice* device);
SoftDevice* installed_soft_device();

}  // namespace zelto::softdev
