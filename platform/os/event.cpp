#include "platform/os/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/wait_loop.h"

namespace platform {

namespace {

constexpr uint64_t kSignalToken = 1;

}  // namespace

// The eventfd counter is non-zero while `signalled` is true. Setting, resetting and level acquires
// change both under `lock`, so that taking an auto-reset signal is one step for every thread. An
// edge acquire takes the signal with one atomic step and without the lock, so that a waiter that
// the set's own write woke does not then wait for the setter to let go of the lock; it leaves the
// counter unread (`stale`). `signalled` is true before the write, so a waiter the write wakes
// finds it. Every set writes the counter again, which is the new readiness an edge-triggered wait
// needs; a level wait that finds only a stale counter empties it and polls on, so that no poll
// keeps seeing a signal nobody can take.
struct EventObject::Impl {
  std::string name;
  ResetMode mode = ResetMode::Auto;
  int fd = -1;
  mutable std::mutex lock;
  std::atomic<bool> signalled{false};
  std::atomic<bool> stale{false};

  void raise_locked() {
    if (signalled.load()) return;
    signalled.store(true);
    ssize_t n;
    do {
      n = ::write(fd, &kSignalToken, sizeof kSignalToken);
    } while (n < 0 && errno == EINTR);
  }
  // Empties the counter when it may hold something; whether a signal was taken.
  bool lower_locked() {
    const bool was = signalled.exchange(false);
    if (!was && !stale.load()) return false;
    stale.store(false);
    uint64_t value = 0;
    ssize_t n;
    do {
      n = ::read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return was;
  }
};

EventObject::EventObject(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventObject::~EventObject() { ::close(impl_->fd); }

int EventObject::wait_fd() const { return impl_->fd; }

bool EventObject::try_acquire() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->mode == ResetMode::Auto || !impl_->signalled.load()) return impl_->lower_locked();
  return true;
}

bool EventObject::acquires_by_edge() const { return impl_->mode == ResetMode::Auto; }

bool EventObject::acquire_edge(short revents) {
  (void)revents;
  if (impl_->mode == ResetMode::Manual) return impl_->signalled.load();
  bool expected = true;
  if (!impl_->signalled.compare_exchange_strong(expected, false)) return false;
  impl_->stale.store(true);
  return true;
}

void EventObject::set() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->raise_locked();
}

void EventObject::reset() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->lower_locked();
}

bool EventObject::is_set() const { return impl_->signalled.load(); }

ResetMode EventObject::mode() const { return impl_->mode; }

const std::string& EventObject::name() const { return impl_->name; }

Event make_event(std::string_view name, ResetMode mode, bool initially_set) {
  int fd = ::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    set_last_error(error_from_errno(errno));
    return nullptr;
  }
  auto impl = std::make_unique<EventObject::Impl>();
  impl->name = std::string(name);
  impl->mode = mode;
  impl->fd = fd;
  impl->signalled = initially_set;
  return std::make_shared<EventObject>(std::move(impl));
}

Event create_event(ResetMode mode, bool initially_set) {
  Event e = make_event({}, mode, initially_set);
  if (e) set_last_error(kErrorSuccess);
  return e;
}

bool wait_object_valid(const Waitable* object) { return object != nullptr && object->wait_fd() >= 0; }

Dword wait_list_error(std::span<Waitable* const> objects) {
  if (objects.empty() || objects.size() > kMaxWaitObjects) return kErrorInvalidParameter;
  for (const Waitable* object : objects) {
    if (!wait_object_valid(object)) return kErrorInvalidHandle;
  }
  return kErrorSuccess;
}

// The wait itself, on a poll list that matches `objects` entry for entry. Only the leading
// objects that can say for free whether they are signalled are asked before the poll (an object
// further on could only win over one behind it after a poll). Then it polls and touches only what
// the poll found ready, in index order, so that the lowest signalled object wins and no other is
// acquired; an object that was ready but is no longer (another thread took an auto-reset signal
// first) sends the wait back to the poll for what is left of its time-out.
Dword wait_polled(std::span<Waitable* const> objects, pollfd* fds, Dword timeout_ms) {
  for (size_t i = 0; i < objects.size() && objects[i]->acquires_without_polling(); ++i) {
    if (objects[i]->try_acquire()) return kWaitObject0 + static_cast<Dword>(i);
  }
  return wait_until(timeout_ms, [&](const timespec* limit) -> std::optional<Dword> {
    const int n = ::ppoll(fds, objects.size(), limit, nullptr);
    if (n < 0 && errno != EINTR) {
      set_last_error(error_from_errno(errno));
      return kWaitFailed;
    }
    if (n <= 0) return std::nullopt;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {
        set_last_error(kErrorInvalidHandle);
        return kWaitFailed;
      }
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      if (fds[i].revents != 0 && objects[i]->acquire_ready(fds[i].revents)) return kWaitObject0 + static_cast<Dword>(i);
    }
    return std::nullopt;
  });
}

pollfd wait_poll_entry(const Waitable* object) { return pollfd{object->wait_fd(), POLLIN, 0}; }

Dword wait_any(std::span<Waitable* const> objects, Dword timeout_ms) {
  if (const Dword error = wait_list_error(objects); error != kErrorSuccess) {
    set_last_error(error);
    return kWaitFailed;
  }
  // On the stack: a wait allocates nothing.
  std::array<pollfd, kMaxWaitObjects> fds;
  for (size_t i = 0; i < objects.size(); ++i) fds[i] = wait_poll_entry(objects[i]);
  return wait_polled(objects, fds.data(), timeout_ms);
}

Dword wait_one(Waitable& object, Dword timeout_ms) {
  Waitable* list[] = {&object};
  return wait_any(list, timeout_ms);
}

}  // namespace platform
