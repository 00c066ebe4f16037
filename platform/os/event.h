#pragma once
// Kernel events (CreateEvent / OpenEvent / SetEvent / ResetEvent / WaitForMultipleObjects).
//
// Each event is backed by an eventfd that is readable exactly while the event is signalled, so
// wait_any can wait on events, sockets, timers and the bus in one poll. Events are unnamed; where
// threads meet by a name, the owner of those threads keeps the names (EventNames,
// platform/os/event_names.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace platform {

// Anything wait_any can wait for.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // A descriptor that polls readable while the object may be signalled.
  virtual int wait_fd() const = 0;
  // Takes the signal if the object is signalled: consumes it for auto-reset objects, leaves it
  // for manual-reset ones. Returns whether the object was signalled.
  virtual bool try_acquire() = 0;
  // What a wait calls when its poll found wait_fd() ready with `revents` (never when it found
  // nothing): takes the signal as try_acquire does. An object whose signal is nothing but the
  // descriptor's readiness can answer from `revents` and spare the system call.
  virtual bool acquire_ready(short revents) {
    (void)revents;
    return try_acquire();
  }
  // Whether try_acquire answers from the object's own state, with no system call unless it
  // takes a signal. A wait asks the leading objects of its list that do before it polls, so that
  // a signal already there (a gate that stands open) costs no poll.
  virtual bool acquires_without_polling() const { return false; }
  // Whether each new signal makes the descriptor report a new readiness, so that a wait that is
  // told of every new readiness once (an edge-triggered set) can take the signal with
  // acquire_edge and no system call, leaving the descriptor readable.
  virtual bool acquires_by_edge() const { return false; }
  // What such a wait calls for a readiness it was told of (or, for an object that acquires
  // without polling, before it polls): takes the signal as try_acquire does.
  virtual bool acquire_edge(short revents) { return acquire_ready(revents); }
};

enum class ResetMode { Auto, Manual };

class EventObject;
// An event handle: copies are further handles of the same object.
using Event = std::shared_ptr<EventObject>;

class EventObject final : public Waitable {
 public:
  ~EventObject() override;
  int wait_fd() const override;
  bool try_acquire() override;
  bool acquires_without_polling() const override { return true; }
  // Auto-reset events: a manual-reset signal stays, and a wait told of it once would miss it
  // the next time.
  bool acquires_by_edge() const override;
  // Takes the signal from the object's own state: an auto-reset signal is consumed without
  // emptying the descriptor, which the next set or level acquire settles.
  bool acquire_edge(short revents) override;
  void set();
  void reset();
  bool is_set() const;
  ResetMode mode() const;
  // The name a table of names gave it; empty for an unnamed event.
  const std::string& name() const;

  struct Impl;
  explicit EventObject(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// CreateEvent of an unnamed event: get_last_error() is 0 after it. Returns nullptr (last error
// set) when no object can be had.
Event create_event(ResetMode mode, bool initially_set);
// An event that carries `name` (empty for none), for the owner of a table of names; nothing else
// about it differs. The last error is set only on failure.
Event make_event(std::string_view name, ResetMode mode, bool initially_set);

// Most objects one wait accepts (as WaitForMultipleObjects).
inline constexpr size_t kMaxWaitObjects = 64;

// WaitForMultipleObjects(bWaitAll = FALSE): returns kWaitObject0 + i for the lowest-indexed
// signalled object (only that one is acquired), kWaitTimeout after `timeout_ms` of program time
// (kInfinite waits for ever), kWaitFailed for an empty or invalid list.
Dword wait_any(std::span<Waitable* const> objects, Dword timeout_ms);
Dword wait_one(Waitable& object, Dword timeout_ms);

// A list of objects that one thread waits on over and over: the poll list is built once, so each
// wait costs one poll and the acquiring of what it found. Waits as wait_any does. The objects
// must outlive the set (or be replaced first) and keep their descriptors. A list with objects
// that acquire by edge is an epoll set in which those are edge-triggered: taking their signals
// costs no system call. A readiness the set was told of but did not take (an object before it
// won) is kept for the next wait, which then first looks at the others without blocking.
class WaitSet {
 public:
  // An invalid list (see wait_any) makes a set whose waits fail with that error.
  explicit WaitSet(std::span<Waitable* const> objects);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  size_t size() const;
  // Puts `object` at `index`, e.g. an object that is never set in place of one not to be served
  // for a while. False (and no change) for an index out of range or an invalid object.
  bool replace(size_t index, Waitable* object);
  Dword wait(Dword timeout_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
