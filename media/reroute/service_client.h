#pragma once
// Norvex's side of the sampling-rate service: when the default endpoint runs at a rate re-route
// mode cannot use, the endpoint selection asks CorvZeltoSrv to switch it and waits for the answer.
//
// One request is outstanding at a time in the process. Each request opens the service's shared
// objects (only the service makes them), writes the record with a fresh request tag, clears the
// reply event, sets the request event and waits a bounded time for a reply that carries the same
// tag, so that a reply that came too late for one request is never taken for the next.
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/service_rate_record.h"
#include "media/media_namespace.h"
#include "platform/os/global_objects.h"

namespace zelto::media {

// The longest wait for the service's reply: beyond its longest handling of one request (four
// failed passes with three pauses of 2 s for the speaker).
constexpr platform::Dword kServiceReplyTimeoutMs = 10000;
// postRequestToService's result when the service switched the endpoint; when it could not,
// AUDCLNT_E_UNSUPPORTED_FORMAT; every other outcome kServiceRequestFailed.
constexpr int32_t kServiceRequestSwitched = 0;
constexpr int32_t kServiceRequestFailed = 1;

class ServiceRequestExchange {
 public:
  ServiceRequestExchange();
  // device: kServiceDeviceRender or kServiceDeviceCapture; *rate gets the switched rate.
  int32_t postRequestToService(int device, int32_t* rate);

 private:
  // Opens the service's two events and its region; false after the error line.
  bool Initialize();
  void release();

  std::mutex service_request_lock;  // the objects below and the request in the region
  std::unique_ptr<platform::GlobalEvent> write_event_;
  std::unique_ptr<platform::GlobalEvent> read_event_;
  std::unique_ptr<platform::GlobalMapping> view_;
  uint32_t next_tag_;
};

// The process's one exchange with the service.
int32_t postRequestToService(int device, int32_t* rate);

// Logs the service's state as the service manager reports it.
void getZeltoServiceStatus();

}  // namespace zelto::media
