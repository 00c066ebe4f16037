#pragma once
// One pairing session from its set-up to its teardown, in the shape of one connection's record in
// a USB/IP host: it owns the events of its plug-in and the worker threads it starts, and holds what
// those threads reach (the device, the media streams, the link to the phone and the run around the
// session), which each thread gets as its parameter. What outlives a session (the device's and the
// streams' run-long values, the pairing inputs) stays with its owner; the session only names it.
//
// The part the threads hold is shared with them: a thread that a bounded join leaves behind keeps
// it, and everything it names lives as long as the process.
#include <cstddef>
#include <functional>
#include <memory>

#include "common/run.h"
#include "common/shell_events.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "media/media_session.h"
#include "media/media_streams_control.h"
#include "platform/os/event.h"
#include "softdev/device_session.h"
#include "softdev/device_session_state.h"

namespace zelto::link {

// What the threads of one session hold: the plug-in's events and the views the device's threads
// and the audio threads take.
struct SessionThreadsContext {
  SessionThreadsContext(const Run& r, SoftDevice& device, MediaStreams& streams, PhoneLink& phone, ShellEvents& shell)
      : run(r),
        media_control(streams),
        device_session{device, device_state, events, phone, media_control, run, shell},
        media_session{device, device_state, streams, events, run} {}
  SessionThreadsContext(const SessionThreadsContext&) = delete;
  SessionThreadsContext& operator=(const SessionThreadsContext&) = delete;

  const Run run;
  // What this plug-in alone knows of the host; a new session starts from a fresh one.
  DeviceSessionState device_state;
  DeviceEvents events;
  // The device's switches of this session's streams.
  MediaStreamsControl media_control;
  const DeviceSession device_session;
  const MediaSession media_session;
};

class Session {
 public:
  Session(const Run& run, PairingSession& pairing, SoftDevice& device, MediaStreams& streams, PhoneLink& phone,
          ShellEvents& shell);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Run& run() const { return threads_->run; }
  PairingSession& pairing() const { return pairing_; }
  SoftDevice& device() const { return threads_->device_session.device; }
  MediaStreams& streams() const { return threads_->media_session.streams; }
  // Made by the set-up before any thread starts, read by the threads after.
  DeviceEvents& events() { return threads_->events; }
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
  PairingSession& pairing_;
  const std::shared_ptr<SessionThreadsContext> threads_;
};

}  // namespace zelto::link
