#include "platform/os/timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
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

timespec to_timespec(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  t.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return t;
}

// Arms `fd` to expire after `ns` real nanoseconds and then every `interval_ns` (0: once); a first
// expiry at 0 or less is at once, and then the call returns only after it has landed.
bool arm(int fd, int64_t ns, int64_t interval_ns = 0) {
  const bool at_once = ns < kAtOnceNs;
  if (at_once) ns = kAtOnceNs;
  itimerspec spec{};
  spec.it_value = to_timespec(ns);
  spec.it_interval = to_timespec(interval_ns);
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
  if (n != static_cast<ssize_t>(sizeof expirations) || expirations == 0) return false;
  last_expirations_.store(expirations);
  return true;
}

// Arming a timerfd also clears expirations not yet read, as setting a waitable timer makes it
// non-signalled until its new due time.
bool WaitableTimer::arm_timer(int64_t due_us, int64_t period_us) {
  int64_t interval_ns = 0;
  if (period_us > 0) {
    // A period that the clock makes nothing (a virtual clock) still has to be a period: the
    // timer then fires at once after every acquire, as every one-shot due time does.
    interval_ns = std::max(kAtOnceNs, real_due_ns(period_us));
  }
  if (!arm(fd_, real_due_ns(due_us), interval_ns)) {
    set_last_error(error_from_errno(errno));
    period_us_.store(0);
    return false;
  }
  period_us_.store(period_us > 0 ? period_us : 0);
  return true;
}

bool WaitableTimer::set_relative_us(int64_t due_us) { return arm_timer(due_us, 0); }

bool WaitableTimer::set_periodic_us(int64_t due_us, int64_t period_us) { return arm_timer(due_us, period_us); }

int64_t WaitableTimer::period_us() const { return period_us_.load(); }

uint64_t WaitableTimer::last_expirations() const { return last_expirations_.load(); }

// Cancelling stops a pending expiry (and a period) but leaves a timer that has already fired
// signalled. A disarmed timerfd forgets its expirations, so a fired timer is re-armed to fire
// once, at once.
void WaitableTimer::cancel() {
  const bool fired = try_acquire();
  itimerspec disarm{};
  ::timerfd_settime(fd_, 0, &disarm, nullptr);
  period_us_.store(0);
  if (fired) arm(fd_, 0);
}

}  // namespace platform
