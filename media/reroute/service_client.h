#pragma once
// Norvex's side of the sampling-rate service: when the default endpoint runs at a rate re-route
// mode cannot use, the endpoint selection asks CorvZeltoSrv to switch it and waits for the answer.
//
// One request is outstanding at a time in the process. Each request connects to the service's
// socket (only the service makes it), sends the record and waits a bounded time for the reply on
// the same connection, which it then closes: a reply that came too late for one request goes to a
// closed connection and can never be taken for the next.
#include <cstdint>
#include <mutex>

#include "media/media_namespace.h"
#include "platform/os/win_types.h"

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
  ~ServiceRequestExchange();
  // device: kServiceDeviceRender or kServiceDeviceCapture; *rate gets the switched rate.
  int32_t postRequestToService(int device, int32_t* rate);

 private:
  // Connects to the service within `limit_ms`; false after the error line.
  bool Initialize(platform::Dword limit_ms);
  void release();

  std::mutex service_request_lock;  // connection_ and the request on it
  int connection_ = -1;
};

// The process's one exchange with the service.
int32_t postRequestToService(int device, int32_t* rate);

// Logs the service's state as the service manager reports it.
void getZeltoServiceStatus();

}  // namespace zelto::media
