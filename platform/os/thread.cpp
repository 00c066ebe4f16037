#include "platform/os/thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os/fault.h"

namespace platform {

namespace {

constexpr std::string_view kStartFaultPrefix = "thread_start:";
// Linux thread names hold 15 characters and the terminating zero.
constexpr size_t kMaxThreadNameLength = 15;

thread_local Event current_stop_event;

// Shared by every thread that is not a worker; never set. Never destroyed, as static objects of
// other files may ask for it during exit.
const Event& never_signalled_event() {
  static const Event* never = new Event(create_event(ResetMode::Manual, false));
  return *never;
}

// The workers that run, by their start number.
class WorkerCensus {
 public:
  WorkerMark enter(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    const WorkerMark number = next_++;
    running_.emplace(number, Entry{name, std::thread::id()});
    return number;
  }
  // Called by the worker itself before it runs its routine, so that it never waits for itself.
  void started(WorkerMark number) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = running_.find(number); it != running_.end()) it->second.thread = std::this_thread::get_id();
  }
  // The worker has returned and let go of everything its routine held; also a start that failed.
  void leave(WorkerMark number) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      running_.erase(number);
    }
    ended_.notify_all();
  }
  WorkerMark mark() const {
    std::lock_guard<std::mutex> guard(lock_);
    return next_;
  }
  bool wait_since(WorkerMark mark, Dword bound_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto none_left = [&] { return first_since(mark) == running_.end(); };
    if (bound_ms == kInfinite) {
      ended_.wait(guard, none_left);
      return true;
    }
    return ended_.wait_for(guard, std::chrono::milliseconds(bound_ms), none_left);
  }
  std::vector<std::string> running_since(WorkerMark mark) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> names;
    for (auto it = running_.lower_bound(mark); it != running_.end(); ++it) names.push_back(it->second.name);
    return names;
  }

 private:
  struct Entry {
    std::string name;
    std::thread::id thread;
  };
  // The first worker started since `mark` other than the calling thread.
  std::map<WorkerMark, Entry>::const_iterator first_since(WorkerMark mark) const {
    const std::thread::id self = std::this_thread::get_id();
    auto it = running_.lower_bound(mark);
    while (it != running_.end() && it->second.thread == self) ++it;
    return it;
  }

  mutable std::mutex lock_;
  std::condition_variable ended_;
  WorkerMark next_ = 1;
  std::map<WorkerMark, Entry> running_;
};

// Never destroyed: workers a bounded join left behind leave it while static objects are destroyed.
WorkerCensus& census() {
  static WorkerCensus* everyone = new WorkerCensus;
  return *everyone;
}

}  // namespace

struct Worker::Impl {
  std::string name;
  Event stop;
  Event done;
  std::mutex close_lock;
  std::thread thread;
  bool closed = false;
  bool joined = false;
};

Worker::Worker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A handle dropped without close leaves a running thread to end on its own; it must never
// take the process down with it.
Worker::~Worker() {
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() != std::this_thread::get_id() && finished()) {
      impl_->thread.join();
    } else {
      impl_->thread.detach();
    }
  }
}

const std::string& Worker::name() const { return impl_->name; }
const Event& Worker::stop_event() const { return impl_->stop; }
const Event& Worker::done_event() const { return impl_->done; }
void Worker::request_stop() { impl_->stop->set(); }
bool Worker::stop_requested() const { return impl_->stop->is_set(); }
bool Worker::finished() const { return impl_->done->is_set(); }

bool Worker::wait_done(Dword timeout_ms) { return wait_one(*impl_->done, timeout_ms) == kWaitObject0; }

// The wait runs outside the lock so that concurrent closers do not queue behind each other's
// bounds; the decision, and so the one join or detach, is made under it.
bool Worker::close(Dword bound_ms) {
  {
    std::lock_guard<std::mutex> guard(impl_->close_lock);
    if (impl_->closed) return impl_->joined;
  }
  const bool done = wait_done(bound_ms);
  std::lock_guard<std::mutex> guard(impl_->close_lock);
  if (impl_->closed) return impl_->joined;
  impl_->closed = true;
  // A worker closing its own handle cannot join itself.
  if (done && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
    impl_->joined = true;
  } else {
    impl_->thread.detach();
  }
  return impl_->joined;
}

WorkerHandle start_worker(const std::string& name, std::function<void()> routine) {
  if (take_fault(std::string(kStartFaultPrefix) + name)) {
    set_last_error(kErrorNotEnoughMemory);
    return nullptr;
  }
  Event stop = create_event(ResetMode::Manual, false);
  if (!stop) return nullptr;
  Event done = create_event(ResetMode::Manual, false);
  if (!done) return nullptr;

  auto impl = std::make_unique<Worker::Impl>();
  impl->name = name;
  impl->stop = stop;
  impl->done = done;
  const WorkerMark number = census().enter(name);
  try {
    // The thread holds its own references to both events: a detached worker outlives its handle.
    // The routine, and whatever it holds, is let go before the worker reports itself ended, so
    // that an owner waiting for that may then let go of what those held reach.
    impl->thread = std::thread([name, stop, done, number, routine = std::move(routine)]() mutable {
      census().started(number);
      pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
      current_stop_event = stop;
      try {
        routine();
      } catch (...) {
        // The platform layer has no log; the owner sees the worker as finished either way.
      }
      routine = nullptr;
      current_stop_event = nullptr;
      census().leave(number);
      done->set();
    });
  } catch (const std::system_error& e) {
    census().leave(number);
    // Out of threads is what CreateThread reports as out of memory.
    const bool exhausted = e.code() == std::errc::resource_unavailable_try_again;
    set_last_error(exhausted ? kErrorNotEnoughMemory : error_from_errno(e.code().value()));
    return nullptr;
  } catch (const std::bad_alloc&) {
    census().leave(number);
    set_last_error(kErrorNotEnoughMemory);
    return nullptr;
  }
  return std::make_shared<Worker>(std::move(impl));
}

WorkerMark worker_start_mark() { return census().mark(); }

bool wait_for_workers_since(WorkerMark mark, Dword bound_ms) { return census().wait_since(mark, bound_ms); }

std::vector<std::string> workers_running_since(WorkerMark mark) { return census().running_since(mark); }

const Event& this_worker_stop_event() {
  if (current_stop_event) return current_stop_event;
  return never_signalled_event();
}

// A missing worker has nothing left running, which is what a true result promises.
bool stop_and_close(const WorkerHandle& worker, Dword bound_ms) {
  if (!worker) return true;
  worker->request_stop();
  return worker->close(bound_ms);
}

void wait_until_stopped(const Event& also) {
  Waitable* waits[] = {this_worker_stop_event().get(), also.get()};
  wait_any(std::span<Waitable* const>(waits, also ? 2 : 1), kInfinite);
}

}  // namespace platform
