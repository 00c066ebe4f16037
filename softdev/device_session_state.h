#pragma once
// What one plug-in of the emulated device knows of the host and of the UC client, from the
// session's set-up to its teardown: which streams the host has open, the alternate setting of
// each interface, the sequence number of the last USB/IP request and whether a heartbeat came.
// The session makes one and its threads reach it through their DeviceSession, so a new session
// starts from a fresh one instead of from values a supervisor has to clear. What the device keeps
// across sessions stays in SoftDevice.
//
// Each value is one atomic word, written whole by its writer (the link thread) and read by the
// others without a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "softdev/device/interface_alternates.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

struct DeviceSessionState {
  // Whether the UC client has the speaker or microphone stream open, and the speaker stream's
  // first-packet flag: written on the link thread when an interface's alternate setting changes,
  // read by the phone link and the audio threads. In playback mode the first isochronous OUT
  // request opens the render gate and clears first_render_pk. The teardown clears both stream
  // flags before it unplugs.
  std::atomic<int> spk_active{0};
  std::atomic<int> mic_active{0};
  std::atomic<uint16_t> first_render_pk{0};
  // The alternate setting each interface is at: SET_INTERFACE writes it, GET_INTERFACE reports it.
  std::array<std::atomic<uint8_t>, kUsbInterfaceCount> interface_alternate{};
  // Sequence number of the last USB/IP request seen in this session.
  std::atomic<uint32_t> last_seqnum{0};
  // Set by the UC client's first heartbeat of the session.
  std::atomic<int> hb_seen{0};

  // Every interface back at alternate 0, as the link thread starts.
  void reset_interface_alternates() {
    for (auto& a : interface_alternate) a.store(0);
  }
};

// The session plugged in now, for those who hear of the host's streams outside the session's own
// threads (the re-route endpoint watchers on the sound server's threads, the phone's documents on
// the session thread). A reader keeps what it took alive for as long as it reads it, so a
// teardown may end while a watcher still looks.
class AttachedSessionState {
 public:
  void attach(std::shared_ptr<const DeviceSessionState> state) {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = std::move(state);
  }
  std::shared_ptr<const DeviceSessionState> get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const DeviceSessionState> state_;
};

}  // namespace zelto::softdev
