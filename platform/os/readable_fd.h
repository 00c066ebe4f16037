#pragma once
// A descriptor as a wait_any object: signalled while it polls readable, which includes the end of
// the stream and a pending error (the next read then reports them). Nothing is consumed: reading is
// what takes the signal away, so it behaves like a manual-reset object. The descriptor must stay
// open while a wait uses it.
#include "platform/os/event.h"

namespace platform {

class ReadableFd : public Waitable {
 public:
  explicit ReadableFd(int fd) : fd_(fd) {}
  int wait_fd() const override { return fd_; }
  bool try_acquire() override;
  // The poll that woke the wait already said whether the descriptor is readable.
  bool acquire_ready(short revents) override;

 private:
  int fd_;
};

}  // namespace platform
