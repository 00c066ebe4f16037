#include "service/service_worker.h"

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/service_rate_record.h"
#include "platform/os/clock.h"
#include "platform/os/user_groups.h"
#include "service/service_namespace.h"
#include "service/service_settings.h"

namespace service {


platform::GlobalAccess service_objects_access() {
  platform::GlobalAccess access;
  access.mode = kServiceObjectsMode;
  const std::string group = users_group_name();
  if (std::optional<gid_t> gid = platform::group_id_by_name(group)) {
    access.group = *gid;
  } else {
    log_msg(ZELTO_DBG_WRN, "No group \"%s\": only the service's own group reaches the shared objects\n",
            group.c_str());
  }
  return access;
}

bool ServiceWorker::Initialize() {
  const platform::GlobalAccess access = service_objects_access();
  platform::Dword error = 0;
  {
    std::unique_ptr<platform::GlobalEvent> write =
        platform::GlobalEvent::create(kServiceWriteEventName, access, &error);
    if (!write) return false;
    std::lock_guard<std::mutex> guard(write_event_lock_);
    write_event_ = std::move(write);
    // A stop that came before the event existed could not wake the first wait.
    if (stop_requested()) write_event_->set();
  }
  read_event_ = platform::GlobalEvent::create(kServiceReadEventName, access, &error);
  if (!read_event_) return false;
  bool map_failed = false;
  view_ = platform::GlobalMapping::create(kServiceSharedMemoryName, kServiceSharedMemoryBytes, access, &error,
                                          &map_failed);
  if (!view_) {
    if (map_failed) {
      LOG_ERR("Error occured while mapping view of the file :%d\n", static_cast<int>(error));
    } else {
      LOG_ERR("Error occured while creating file mapping object :%d\n", static_cast<int>(error));
    }
    return false;
  }
  return true;
}

void ServiceWorker::release() {
  view_.reset();
  platform::GlobalMapping::remove(kServiceSharedMemoryName);
  if (write_event_) platform::GlobalEvent::remove(kServiceWriteEventName);
  if (read_event_) platform::GlobalEvent::remove(kServiceReadEventName);
  {
    std::lock_guard<std::mutex> guard(write_event_lock_);
    write_event_.reset();
  }
  read_event_.reset();
}

bool ServiceWorker::stop_requested() const {
  return stop_ && platform::wait_one(*stop_, 0) == platform::kWaitObject0;
}

void ServiceWorker::wake_for_stop() {
  if (stop_) stop_->set();
  std::lock_guard<std::mutex> guard(write_event_lock_);
  if (write_event_) write_event_->set();
}

int ServiceWorker::ServiceWorkerThread() {
  if (!Initialize()) {
    release();
    LOG_ERR("Initialization of the process was not successful\n");
    return 1;
  }
  log_msg(ZELTO_DBG_WRN, "Initialization of the process was successful\n");

  for (;;) {
    log_msg(ZELTO_DBG_WRN, "Waiting for Write Event ...\n");
    const platform::Dword r = write_event_->wait(kWriteEventWaitMs);
    if (r == platform::kWaitFailed) platform::sleep_ms(kWriteEventWaitMs);
    // The wake-up may be wake_for_stop's rather than a request's.
    if (stop_requested()) {
      log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceWorkerThread: Exit\n");
      release();
      return 0;
    }
    if (r == platform::kWaitObject0) handle_request();
  }
}

void ServiceWorker::handle_request() {
  uint8_t* region = view_->data();
  const ServiceRateRecord request = decode_service_rate_record(region);
  const uint32_t tag = read_service_tag(region, kServiceRequestTagOffset);
  log_msg(ZELTO_DBG_DBG, "Recv: device= %d  Dir= %d  Freq= %d\n", static_cast<int>(request.device),
          static_cast<int>(request.dir), static_cast<int>(request.freq));
  ServiceRateRecord reply{};
  changer_.process_rcv_data(request, &reply);
  log_msg(ZELTO_DBG_DBG, "TX: ACK= %d  Device= %d  Freq= %d\n", static_cast<int>(reply.ack),
          static_cast<int>(reply.device), static_cast<int>(reply.freq));
  encode_service_rate_record(reply, region);
  write_service_tag(region, kServiceReplyTagOffset, tag);
  log_msg(ZELTO_DBG_WRN, "Setting the Read Event...\n");
  read_event_->set();
}

}  // namespace service
