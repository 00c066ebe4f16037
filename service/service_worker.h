#pragma once
// The service's worker thread: it makes the shared objects, then answers one request at a time
// until the stop event is set. Between requests it waits for the request event in turns of 500 ms
// and looks at the stop event after each turn, so a stop takes effect after the reply to the
// request in hand.
#include <cstdint>
#include <memory>

#include "platform/os/event.h"
#include "platform/os/global_objects.h"
#include "service/format_changer.h"

namespace service {

// One wait for the request event.
constexpr platform::Dword kWriteEventWaitMs = 500;

class ServiceWorker {
 public:
  // True when both events and the region exist and the view is mapped.
  bool Initialize();
  // 0 after a stop, 1 when Initialize failed.
  int ServiceWorkerThread(const platform::Event& stop);

 private:
  void handle_request();
  void release();

  std::unique_ptr<platform::GlobalEvent> write_event_;
  std::unique_ptr<platform::GlobalEvent> read_event_;
  std::unique_ptr<platform::GlobalMapping> view_;
  FormatChanger changer_;
};

// The access of the shared objects: the service's owner and the app users' group, mode 0660.
platform::GlobalAccess service_objects_access();

}  // namespace service
