#include "media/reroute/service_client.h"
#include "common/service_rate_record.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "common/log.h"
#include "media/media_namespace.h"
#include "platform/audio/hresult.h"
#include "platform/net/local_socket.h"
#include "platform/os/clock.h"
#include "platform/os/service_control.h"
#include "platform/os/user_groups.h"

namespace zelto::media {

namespace {

const char* device_word(int device) { return device == kServiceDeviceCapture ? "Capture" : "Render"; }

platform::Dword left_until(uint64_t deadline) {
  const uint64_t now = platform::tick_ms();
  return now >= deadline ? 0 : static_cast<platform::Dword>(deadline - now);
}

// The service's socket is its users' group's: a user outside it is told so once, with the group
// to join, before the lines that would send them looking for a service that is not installed.
void report_socket_refusal() {
  static std::atomic<bool> reported{false};
  const std::string refusal = platform::group_refusal(service_socket_path());
  if (refusal.empty() || reported.exchange(true)) return;
  LOG_ERR("the sampling-rate service cannot be reached: %s; add the user to that group and log in again\n",
          refusal.c_str());
}

}  // namespace

ServiceRequestExchange::~ServiceRequestExchange() { release(); }

bool ServiceRequestExchange::Initialize(platform::Dword limit_ms) {
  // Only the service makes the socket: a name that is missing or that nothing serves is what the
  // service's absence looks like, which is reported with the service's state.
  int err = 0;
  connection_ = platform::connect_local(service_socket_path(), limit_ms, &err);
  if (connection_ >= 0) return true;
  const int code = static_cast<int>(platform::error_from_errno(err));
  if (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS) {
    // No socket could be made at all: this process's own failure, not the service's.
    LOG_ERR("Unable to create write event: %d.\n", code);
    return false;
  }
  if (err == EACCES) report_socket_refusal();
  LOG_ERR("Error occured while creating file mapping object :%d\n", code);
  getZeltoServiceStatus();
  return false;
}

void ServiceRequestExchange::release() {
  platform::close_local(connection_);
  connection_ = -1;
}

int32_t ServiceRequestExchange::postRequestToService(int device, int32_t* rate) {
  std::lock_guard<std::mutex> guard(service_request_lock);
  // One bound for the whole exchange, the connection included.
  const uint64_t deadline = platform::tick_ms() + kServiceReplyTimeoutMs;
  if (!Initialize(kServiceReplyTimeoutMs)) {
    release();
    log_msg(ZELTO_DBG_WRN, "Initialization of the process was not successful\n");
    return kServiceRequestFailed;
  }
  log_msg(ZELTO_DBG_WRN, "Initialization of the process was successful\n");
  log_msg(ZELTO_DBG_WRN, "Send request to Service...\n");
  ServiceRateRecord request{};
  request.device = static_cast<uint16_t>(device);
  uint8_t bytes[kServiceRateRecordBytes];
  encode_service_rate_record(request, bytes);
  log_msg(ZELTO_DBG_WRN, "Setting the Write Event...\n");
  int32_t result = kServiceRequestFailed;
  if (platform::send_within(connection_, bytes, sizeof bytes, left_until(deadline)) == 0) {
    log_msg(ZELTO_DBG_WRN, "Waiting for Read Event...\n");
    if (platform::recv_within(connection_, bytes, sizeof bytes, left_until(deadline)) == 0) {
      const ServiceRateRecord reply = decode_service_rate_record(bytes);
      log_msg(ZELTO_DBG_DBG, "Recv: ACK= %d  Device= %d  Freq= %d\n", static_cast<int>(reply.ack),
              static_cast<int>(reply.device), static_cast<int>(reply.freq));
      if (reply.ack == kServiceAckDone) {
        if (rate != nullptr) *rate = static_cast<int32_t>(reply.freq);
        result = kServiceRequestSwitched;
      } else if (reply.ack == kServiceAckFailed && reply.freq == 0) {
        log_msg(ZELTO_DBG_WRN, "UNSUPPORTED FORMAT::%s\n", device_word(device));
        result = platform::audio::kAudclntEUnsupportedFormat;
      }
    }
  }
  release();
  return result;
}

int32_t postRequestToService(int device, int32_t* rate) {
  static ServiceRequestExchange exchange;
  return exchange.postRequestToService(device, rate);
}

void getZeltoServiceStatus() {
  platform::ServiceStatus status;
  const platform::Dword err = platform::query_service_status(kZeltoServiceName, kZeltoServiceUnit, &status);
  if (err == platform::kErrorServiceDoesNotExist) {
    LOG_ERR("CorvalaZeltoService is not existed.. please reinstall Zelto SW\n");
    return;
  }
  if (err != 0) {
    LOG_ERR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(err));
    return;
  }
  switch (status.current_state) {
    case platform::kServiceStopped:
      log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service is stopped.\n");
      break;
    case platform::kServiceRunning:
      log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service is running.\n");
      break;
    case platform::kServicePaused:
      log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service is paused.\n");
      break;
    default:
      break;
  }
}

}  // namespace zelto::media
