#pragma once
// Worker threads. Every worker has a stop path: a manual-reset stop event that its routine includes
// in its waits (this_worker_stop_event). No thread is ever killed: a stopper asks, then waits with
// a bound, then joins the thread, or, when the bound ran out, leaves it detached to end with the
// process (the program _exits after its teardown).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/event.h"

namespace platform {

class Worker;
using WorkerHandle = std::shared_ptr<Worker>;

class Worker {
 public:
  ~Worker();
  const std::string& name() const;
  // Manual-reset; signalled by request_stop.
  const Event& stop_event() const;
  // Manual-reset; signalled when the routine has returned.
  const Event& done_event() const;
  void request_stop();
  bool stop_requested() const;
  bool finished() const;
  // Waits up to `timeout_ms` of program time (kInfinite: no limit) for the routine to return.
  bool wait_done(Dword timeout_ms);
  // Closes the handle: joins the thread when it has finished within `bound_ms`, else detaches it.
  // Safe to call more than once and from several threads; returns whether the thread was joined.
  bool close(Dword bound_ms);

  struct Impl;
  explicit Worker(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// CreateThread: starts `routine` on a new thread. Returns nullptr (last error set) when the thread
// cannot be started, also when a test injected the fault "thread_start:<name>".
WorkerHandle start_worker(const std::string& name, std::function<void()> routine);

// The stop event of the worker running on the calling thread; an unnamed, never signalled event on
// threads that are not workers (the main thread).
const Event& this_worker_stop_event();

// Every worker the process has started and that has not yet ended, in order of start: whatever a
// worker reaches must outlive it, and an owner that cannot hand its objects to the worker waits
// here before it lets them go. A bounded join that gave up does not end a worker's membership.
using WorkerMark = std::uint64_t;
// The mark of the next worker to start: workers started from now on count as started since it.
WorkerMark worker_start_mark();
// Waits, in real time (never the injectable clock: a test's virtual clock must not cut it short),
// up to `bound_ms` (kInfinite: no limit) until no worker started since `mark` is still running;
// true when none is. The worker itself, asking, is never waited for.
bool wait_for_workers_since(WorkerMark mark, Dword bound_ms);
// The names of the workers started since `mark` that are still running.
std::vector<std::string> workers_running_since(WorkerMark mark);

// Blocks the calling worker until it is asked to stop or, when given, `also` is signalled.
void wait_until_stopped(const Event& also = nullptr);

// Asks the worker to stop, waits up to `bound_ms` for it, then closes its handle.
bool stop_and_close(const WorkerHandle& worker, Dword bound_ms);

// A fixed table of thread slots, guarded by one lock so that the teardown may walk it while other
// threads start and end theirs.
template <std::size_t N>
class ThreadTable {
 public:
  void put(std::size_t slot, const WorkerHandle& w) {
    std::lock_guard<std::mutex> guard(lock_);
    slots_.at(slot) = w;
  }
  WorkerHandle get(std::size_t slot) const {
    std::lock_guard<std::mutex> guard(lock_);
    return slots_.at(slot);
  }
  // Empties the slot and hands its handle to the caller (nullptr when it held none).
  WorkerHandle take(std::size_t slot) {
    std::lock_guard<std::mutex> guard(lock_);
    WorkerHandle w = std::move(slots_.at(slot));
    slots_.at(slot).reset();
    return w;
  }
  // Empties the slot only if it still holds `w`.
  void clear_if(std::size_t slot, const WorkerHandle& w) {
    std::lock_guard<std::mutex> guard(lock_);
    if (slots_.at(slot) == w) slots_.at(slot).reset();
  }
  static constexpr std::size_t size() { return N; }

 private:
  mutable std::mutex lock_;
  std::array<WorkerHandle, N> slots_{};
};

}  // namespace platform
