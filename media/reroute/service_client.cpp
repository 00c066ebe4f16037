#include "media/reroute/service_client.h"

#include <random>

#include "common/log.h"
#include "media/media_namespace.h"
#include "platform/audio/hresult.h"
#include "platform/os/clock.h"
#include "platform/os/service_control.h"

namespace zelto::media {

namespace {

// A client that writes no tag gets this one back; ours never use it.
constexpr uint32_t kNoTag = 0;

const char* device_word(int device) { return device == kServiceDeviceCapture ? "Capture" : "Render"; }

}  // namespace

ServiceRequestExchange::ServiceRequestExchange() {
  // Tags start anywhere, so a reply left in the region by an earlier run of the program does not
  // match this run's first request.
  std::random_device seed;
  next_tag_ = static_cast<uint32_t>(seed());
}

bool ServiceRequestExchange::Initialize() {
  // Only the service makes the objects. An event that does not exist yet is what the service's
  // absence looks like, which the region's step reports together with the service's state.
  platform::Dword write_error = 0;
  platform::Dword read_error = 0;
  write_event_ = platform::GlobalEvent::open(kServiceWriteEventName, kServiceObjectsMode, &write_error);
  if (!write_event_ && write_error != platform::kErrorFileNotFound) {
    LOG_ERR("Unable to create write event: %d.\n", static_cast<int>(write_error));
    return false;
  }
  if (write_event_) {
    read_event_ = platform::GlobalEvent::open(kServiceReadEventName, kServiceObjectsMode, &read_error);
    if (!read_event_ && read_error != platform::kErrorFileNotFound) {
      LOG_ERR("Unable to create read event: %d.\n", static_cast<int>(read_error));
      return false;
    }
  }
  platform::Dword map_error = 0;
  bool map_failed = false;
  view_ = platform::GlobalMapping::open(kServiceSharedMemoryName, kServiceSharedMemoryBytes, kServiceObjectsMode,
                                        &map_error, &map_failed);
  if (!view_) {
    if (map_failed) {
      LOG_ERR("Error occured while mapping view of the file :%d\n", static_cast<int>(map_error));
    } else {
      LOG_ERR("Error occured while creating file mapping object :%d\n", static_cast<int>(map_error));
      getZeltoServiceStatus();
    }
    return false;
  }
  if (!write_event_) {
    LOG_ERR("Unable to create write event: %d.\n", static_cast<int>(write_error));
    return false;
  }
  if (!read_event_) {
    LOG_ERR("Unable to create read event: %d.\n", static_cast<int>(read_error));
    return false;
  }
  return true;
}

void ServiceRequestExchange::release() {
  write_event_.reset();
  read_event_.reset();
  view_.reset();
}

int32_t ServiceRequestExchange::postRequestToService(int device, int32_t* rate) {
  std::lock_guard<std::mutex> guard(service_request_lock);
  if (!Initialize()) {
    release();
    log_msg(ZELTO_DBG_WRN, "Initialization of the process was not successful\n");
    return kServiceRequestFailed;
  }
  log_msg(ZELTO_DBG_WRN, "Initialization of the process was successful\n");
  log_msg(ZELTO_DBG_WRN, "Send request to Service...\n");
  uint32_t tag = next_tag_++;
  if (tag == kNoTag) tag = next_tag_++;
  ServiceRateRecord request{};
  request.device = static_cast<uint16_t>(device);
  encode_service_rate_record(request, view_->data());
  write_service_tag(view_->data(), kServiceRequestTagOffset, tag);
  // A reply the previous request gave up on must not wake this one.
  read_event_->reset();
  log_msg(ZELTO_DBG_WRN, "Setting the Write Event...\n");
  write_event_->set();

  log_msg(ZELTO_DBG_WRN, "Waiting for Read Event...\n");
  int32_t result = kServiceRequestFailed;
  const uint64_t deadline = platform::tick_ms() + kServiceReplyTimeoutMs;
  for (uint64_t now = platform::tick_ms(); now < deadline; now = platform::tick_ms()) {
    if (read_event_->wait(static_cast<platform::Dword>(deadline - now)) != platform::kWaitObject0) break;
    if (read_service_tag(view_->data(), kServiceReplyTagOffset) != tag) continue;
    const ServiceRateRecord reply = decode_service_rate_record(view_->data());
    log_msg(ZELTO_DBG_DBG, "Recv: ACK= %d  Device= %d  Freq= %d\n", static_cast<int>(reply.ack),
            static_cast<int>(reply.device), static_cast<int>(reply.freq));
    if (reply.ack == kServiceAckDone) {
      if (rate != nullptr) *rate = static_cast<int32_t>(reply.freq);
      result = kServiceRequestSwitched;
    } else if (reply.ack == kServiceAckFailed && reply.freq == 0) {
      log_msg(ZELTO_DBG_WRN, "UNSUPPORTED FORMAT::%s\n", device_word(device));
      result = platform::audio::kAudclntEUnsupportedFormat;
    }
    break;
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
