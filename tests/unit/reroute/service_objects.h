#pragma once
// The sampling-rate service's shared objects made by a test as the service makes them (only the
// owner creates), each with the mode the test chooses; removed again when the object goes.
#include <memory>

#include "common/service_rate_record.h"
#include "platform/os/global_objects.h"

namespace reroute_test {

using namespace zelto::common;

struct ServiceObjectModes {
  unsigned write = kServiceObjectsMode;
  unsigned read = kServiceObjectsMode;
  unsigned mapping = kServiceObjectsMode;
};

struct ServiceObjects {
  explicit ServiceObjects(const ServiceObjectModes& modes = {}) {
    platform::Dword error = 0;
    write = platform::GlobalEvent::create(kServiceWriteEventName, access(modes.write), &error);
    read = platform::GlobalEvent::create(kServiceReadEventName, access(modes.read), &error);
    mapping = platform::GlobalMapping::create(kServiceSharedMemoryName, kServiceSharedMemoryBytes,
                                              access(modes.mapping), &error);
  }
  ~ServiceObjects() {
    platform::GlobalEvent::remove(kServiceWriteEventName);
    platform::GlobalEvent::remove(kServiceReadEventName);
    platform::GlobalMapping::remove(kServiceSharedMemoryName);
  }
  ServiceObjects(const ServiceObjects&) = delete;
  ServiceObjects& operator=(const ServiceObjects&) = delete;
  bool ok() const { return write && read && mapping; }

  std::unique_ptr<platform::GlobalEvent> write;
  std::unique_ptr<platform::GlobalEvent> read;
  std::unique_ptr<platform::GlobalMapping> mapping;

 private:
  // The creator's own group.
  static platform::GlobalAccess access(unsigned mode) { return {static_cast<gid_t>(-1), mode}; }
};

}  // namespace reroute_test
