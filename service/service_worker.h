#pragma once
// The service's worker thread: it makes the shared objects, then answers one request at a time
// until the stop event is set. Between requests it waits for the request event in turns of 500 ms.
// The stop event is not a descriptor the request event's wait can watch beside it, so a stop made
// in this process also sets the request event (wake_for_stop); the worker looks at the stop event
// after every wake-up and every turn, before it takes a request, so a stop takes effect at once
// or after the reply to the request in hand.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/os/event.h"
#include "platform/os/global_objects.h"
#include "service/format_changer.h"

namespace service {

// One wait for the request event.
constexpr platform::Dword kWriteEventWaitMs = 500;

class ServiceWorker {
 public:
  // `stop`: the service's stop event, which the worker ends on.
  explicit ServiceWorker(platform::Event stop) : stop_(std::move(stop)) {}

  // True when both events and the region exist and the view is mapped.
  bool Initialize();
  // 0 after a stop, 1 when Initialize failed.
  int ServiceWorkerThread();
  // Sets the stop event, then the request event in this process, so that a waiting worker wakes
  // and sees the stop. Any thread; before, during or after the worker's run.
  void wake_for_stop();

 private:
  void handle_request();
  void release();
  bool stop_requested() const;

  const platform::Event stop_;
  // Guards write_event_ against wake_for_stop while the worker makes or removes it; the worker's
  // own wait reads it without the lock, as only the worker changes it.
  std::mutex write_event_lock_;
  std::unique_ptr<platform::GlobalEvent> write_event_;
  std::unique_ptr<platform::GlobalEvent> read_event_;
  std::unique_ptr<platform::GlobalMapping> view_;
  FormatChanger changer_;
};

// The access of the shared objects: the service's owner and the app users' group, mode 0660.
platform::GlobalAccess service_objects_access();

}  // namespace service
