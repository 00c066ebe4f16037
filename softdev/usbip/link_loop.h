#pragma once
// The USB/IP link loop of one session: reads one request at a time from the bus handle and runs
// it, and writes the replies that the interrupt endpoint thread and the audio threads hand over.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bus/device_io.h"
#include "platform/os/event.h"
#include "platform/os/win_types.h"
#include "softdev/device_session.h"
#include "softdev/usbip/reply_write.h"

namespace zelto::softdev {

// How long one wait lasts when nothing happens.
inline constexpr platform::Dword kLinkWaitMs = 100;

// Logs the signal, clears the run's signal_exit (and its event) and sets the session's link_down,
// so that the session ends too.
void handle_term_signal(const DeviceSession& s);

// Reads one request into `request_buf` and runs it through process_dev_data. 0 when reading goes
// on (also after a record longer than `request_buf`, which is dropped), -1 when the read failed
// (the loop then reads no more in this session).
int zelto_soft_device_read(platform::DeviceHandle& bus, const DeviceSession& s, std::span<uint8_t> request_buf,
                           ReplyWriter& w);

// One session's loop state over caller-owned buffers.
class LinkLoop {
 public:
  // `stop` is the link thread's stop event (the worker's own, on the thread); `s` is the plug-in
  // the loop serves, and must outlive the loop.
  LinkLoop(platform::DeviceHandle& bus, const DeviceSession& s, const platform::Event& stop,
           std::span<uint8_t> request_buf, ReplyWriter& w);

  enum class Pass { Continue, Leave };
  // One wait (read, interrupt, playback and capture completions, stop, the program's termination
  // signal in this precedence, or the time-out) and the service of what it returned.
  Pass run_pass(platform::Dword timeout_ms = kLinkWaitMs);
  // Passes until one leaves, then the exit work.
  void run();
  bool reading() const { return reading_; }

 private:
  platform::DeviceHandle& bus_;
  const DeviceSession& session_;
  std::span<uint8_t> request_buf_;
  ReplyWriter& writer_;
  bool reading_ = true;
  // Stands in the read's place once reading has stopped, so that the wait order stays fixed.
  platform::Event never_set_;
  // The loop waits on the same objects at every pass: their poll list is built once.
  platform::WaitSet waits_;
};

// The loop with its own buffers (allocated once per session); returns when the loop ends.
void zelto_read_device_data_and_process(platform::DeviceHandle& bus, const DeviceSession& s,
                                        const platform::Event& stop);

}  // namespace zelto::softdev
