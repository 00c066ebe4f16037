#pragma once
// One pairing session from its set-up to its teardown, in the shape of one connection's record in
// a USB/IP host: it owns the events of its plug-in, the soft device's link to the phone and the
// worker threads it starts, and holds what those threads reach (the pairing session, the device,
// the media streams and the run around the session), which each thread gets as its parameter. What outlives a session
// (the device's and the streams' run-long values, the pairing inputs) stays with its owner; the session only names it.
//
// The part the threads hold is shared with them: a thread that a bounded join leaves behind keeps
// it, and everything it names lives as long as the process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/run.h"
#include "common/shell_events.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/xml/control_phone_link.h"
#include "link/xml/xml_requests.h"
#include "media/media_session.h"
#include "media/media_streams_control.h"
#include "platform/os/event.h"
#include "softdev/device_session.h"
#include "softdev/device_session_state.h"

namespace zelto::link {

// What the threads of one session hold: the plug-in's events, the session's link to the phone and
// the views the device's threads, the audio threads and the link's keep-alive take.
struct SessionThreadsContext {
  SessionThreadsContext(const Run& r, PairingSession& pairing_session, SoftDevice& device, MediaStreams& streams,
                        ShellEvents& shell)
      : run(r),
        pairing(pairing_session),
        phone_link(RequestContext{run, pairing_session, device}),
        media_control(streams),
        device_session{device, device_state, events, phone_link, media_control, run, shell},
        media_session{device, device_state, streams, events, run} {}
  SessionThreadsContext(const SessionThreadsContext&) = delete;
  SessionThreadsContext& operator=(const SessionThreadsContext&) = delete;

  const Run run;
  PairingSession& pairing;
  // What this plug-in alone knows of the host; a new session starts from a fresh one.
  DeviceSessionState device_state;
  DeviceEvents events;
  // The soft device's messages to the phone go out on this session's control link.
  ControlPhoneLink phone_link;
  // Seconds (in steps of 10) since the phone's last one-byte keep-alive in this session: the
  // keep-alive thread counts it up, the session thread's reception sets it back to 0. The threads
  // hold the context as const; this count is theirs to change.
  mutable std::atomic<int32_t> phone_keepalive_age{0};
  // The device's switches of this session's streams.
  MediaStreamsControl media_control;
  const DeviceSession device_session;
  const MediaSession media_session;
};

class Session {
 public:
  Session(const Run& run, PairingSession& pairing, SoftDevice& device, MediaStreams& streams, ShellEvents& shell);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Run& run() const { return threads_->run; }
  PairingSession& pairing() const { return threads_->pairing; }
  SoftDevice& device() const { return threads_->device_session.device; }
  MediaStreams& streams() const { return threads_->media_session.streams; }
  // Made by the set-up before any thread starts, read by the threads after.
  DeviceEvents& events() { return threads_->events; }
  std::atomic<int32_t>& phone_keepalive_age() { return threads_->phone_keepalive_age; }
  DeviceSessionState& device_state() const { return threads_->device_state; }
  // The same, kept alive for as long as a reader outside the session's threads holds it.
  std::shared_ptr<const DeviceSessionState> shared_device_state() const { return {threads_, &threads_->device_state}; }

  // Starts `routine` as the worker `name` in the run's thread table at `slot`, handing it what the
  // session's threads hold. Whether it started.
  bool start_thread(std::size_t slot, const char* name, std::function<void(const SessionThreadsContext&)> routine);
  // Asks the worker at `slot` to stop, waits for it without limit, closes it; the lines before and
  // after the wait.
  void stop_thread(std::size_t slot, const char* waiting_line, const char* done_line);
  // As stop_thread, with `gate` open while the audio thread leaves and closed for good after; the
  // stream's `active` flag is cleared.
  void stop_audio_thread(std::size_t slot, const platform::Event& gate, std::atomic<int>& active,
                         const char* waiting_line, const char* done_line);
  // Asks the worker at `slot` to stop and waits for it up to the run's join bound. Whether there
  // was one.
  bool stop_thread_bounded(std::size_t slot);

 private:
  const std::shared_ptr<SessionThreadsContext> threads_;
};

}  // namespace zelto::link
