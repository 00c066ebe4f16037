#include "platform/os/timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/os/clock.h"

namespace platform {

namespace {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;
// A zero it_value disarms a timerfd, so "at once" is the smallest time that still arms it.
constexpr int64_t kAtOnceNs = 1;
// How long set_relative_us waits for an "at once" expiry to land, so that a wait with a zero
// time-out right afterwards already sees the timer signalled. The kernel needs microseconds.
constexpr int kAtOnceSettleMs = 10;
constexpr double kMaxNs = 9.0e18;

// The real time a program-time due time stands for. Under the scaled real clock the scale is
// applied at full precision; any other clock says through real_wait_ns, and a virtual clock
// (which never blocks) makes every timer fire at once.
int64_t real_due_ns(int64_t due_us) {
  if (due_us <= 0) return 0;
  Clock& c = clock();
  if (auto* scaled = dynamic_cast<ScaledClock*>(&c)) {
    double ns = static_cast<double>(due_us) * kNsPerUs * scaled->scale();
    return ns >= kMaxNs ? static_cast<int64_t>(kMaxNs) : static_cast<int64_t>(ns);
  }
  int64_t ms = (due_us + kUsPerMs - 1) / kUsPerMs;
  if (ms >= static_cast<int64_t>(kInfinite)) ms = static_cast<int64_t>(kInfinite) - 1;
  return c.real_wait_ns(static_cast<uint32_t>(ms));
}

// Arms `fd` to expire once after `ns` real nanoseconds; 0 or less expires at once, and then the
// call returns only after the expiry has landed.
bool arm(int fd, int64_t ns) {
  const bool at_once = ns < kAtOnceNs;
  if (at_once) ns = kAtOnceNs;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  spec.it_value.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) return false;
  if (at_once) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, kAtOnceSettleMs) < 0 && errno == EINTR) {
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<WaitableTimer> WaitableTimer::create() {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    set_last_error(error_from_errno(errno));
    return nullptr;
  }
  return std::unique_ptr<WaitableTimer>(new WaitableTimer(fd));
}

WaitableTimer::WaitableTimer(int fd) : fd_(fd) {}

WaitableTimer::~WaitableTimer() { ::close(fd_); }

int WaitableTimer::wait_fd() const { return fd_; }

bool WaitableTimer::try_acquire() {
  uint64_t expirations = 0;
  ssize_t n;
  do {
    n = ::read(fd_, &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof expirations) && expirations > 0;
}

// Arming a timerfd also clears expirations not yet read, as setting a waitable timer makes it
// non-signalled until its new due time.
bool WaitableTimer::set_relative_us(int64_t due_us) {
  if (!arm(fd_, real_due_ns(due_us))) {
    set_last_error(error_from_errno(errno));
    return false;
  }
  return true;
}

// Cancelling stops a pending expiry but leaves a timer that has already fired signalled. A
// disarmed timerfd forgets its expirations, so a fired timer is re-armed to fire at once.
void WaitableTimer::cancel() {
  const bool fired = try_acquire();
  itimerspec disarm{};
  ::timerfd_settime(fd_, 0, &disarm, nullptr);
  if (fired) arm(fd_, 0);
}

}  // namespace platform
