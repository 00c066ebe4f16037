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
  write_event_ = platform::GlobalEvent::create(kServiceWriteEventName, access, &error);
  if (!write_event_) return false;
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
  write_event_.reset();
  read_event_.reset();
}

int ServiceWorker::ServiceWorkerThread(const platform::Event& stop) {
  if (!Initialize()) {
    release();
    LOG_ERR("Initialization of the process was not successful\n");
    return 1;
  }
  log_msg(ZELTO_DBG_WRN, "Initialization of the process was successful\n");

  for (;;) {
    log_msg(ZELTO_DBG_WRN, "Waiting for Write Event ...\n");
    const platform::Dword r = write_event_->wait(kWriteEventWaitMs);
    if (r == platform::kWaitObject0) {
      handle_request();
      continue;
    }
    if (r == platform::kWaitFailed) platform::sleep_ms(kWriteEventWaitMs);
    if (stop && platform::wait_one(*stop, 0) == platform::kWaitObject0) {
      log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceWorkerThread: Exit\n");
      release();
      return 0;
    }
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
