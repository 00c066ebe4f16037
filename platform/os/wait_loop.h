#pragma once
// What wait_any and WaitSet share: the checks of a list, and the loop that polls until something
// is acquired or the time-out, counted in program time, has passed.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/os/clock.h"
#include "platform/os/event.h"

namespace platform {

bool wait_object_valid(const Waitable* object);
// 0 when the list can be waited on, else the error a wait on it reports.
Dword wait_list_error(std::span<Waitable* const> objects);
// A level-triggered wait on `fds`, the poll entries of `objects` (wait_poll_entry).
Dword wait_polled(std::span<Waitable* const> objects, pollfd* fds, Dword timeout_ms);
pollfd wait_poll_entry(const Waitable* object);

// Calls `poll_once(limit)` with what is left of the time-out (null: no limit) until it returns a
// result or the time-out has passed (kWaitTimeout; a virtual clock is advanced by it). A template,
// so that a wait allocates nothing.
template <typename PollOnce>
Dword wait_until(Dword timeout_ms, PollOnce&& poll_once) {
  constexpr int64_t kNsPerSecond = 1000000000;
  Clock& program_clock = clock();
  const bool infinite = timeout_ms == kInfinite;
  std::chrono::steady_clock::time_point deadline;
  if (!infinite) {
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(program_clock.real_wait_ns(timeout_ms));
  }
  for (;;) {
    timespec left{};
    const timespec* limit = nullptr;
    if (!infinite) {
      const int64_t ns = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count());
      left.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
      left.tv_nsec = static_cast<long>(ns % kNsPerSecond);
      limit = &left;
    }
    if (const std::optional<Dword> r = poll_once(limit)) return *r;
    if (!infinite && std::chrono::steady_clock::now() >= deadline) {
      program_clock.expire_wait(timeout_ms);
      return kWaitTimeout;
    }
  }
}

}  // namespace platform
