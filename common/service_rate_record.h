#pragma once
// The request and reply between Norvex and the sampling-rate service, and the named objects that
// carry them: a 1024-byte shared region whose first 12 bytes are the record (little-endian), an
// event the client sets when a request is in the record, and one the service sets when the reply
// is.
//
// Beyond the record the region carries a request tag (written by the client with each request)
// and a reply tag (the request's tag, written by the service with the reply), so that a reply the
// client gave up waiting for is never taken for the answer to its next request. A client that
// writes no tag gets 0 back.
#include <cstddef>
#include <cstdint>

namespace zelto::common {

struct ServiceRateRecord {
  uint16_t dir = 0;     // always 0, only logged
  uint16_t device = 0;  // kServiceDeviceRender or kServiceDeviceCapture
  uint32_t freq = 0;    // Hz: 0 in a request; 48000, 16000 or 0 in a reply
  uint16_t ack = 0;     // kServiceAckDone or kServiceAckFailed
  uint16_t padding = 0;
  friend bool operator==(const ServiceRateRecord&, const ServiceRateRecord&) = default;
};

constexpr std::size_t kServiceRateRecordBytes = 12;
constexpr std::size_t kServiceSharedMemoryBytes = 1024;
constexpr std::size_t kServiceRequestTagOffset = 12;
constexpr std::size_t kServiceReplyTagOffset = 16;

constexpr uint16_t kServiceDeviceRender = 0;
constexpr uint16_t kServiceDeviceCapture = 1;
constexpr uint16_t kServiceAckFailed = 0;
constexpr uint16_t kServiceAckDone = 1;

inline constexpr const char* kServiceWriteEventName = "Global\\CORVALA_ZELTO_WRITE_EVENT";
inline constexpr const char* kServiceReadEventName = "Global\\CORVALA_ZELTO_READ_EVENT";
inline constexpr const char* kServiceSharedMemoryName = "Global\\ZeltoSharedMemory";
// Access to the shared objects: the service's owner and the group of the app's users.
constexpr unsigned kServiceObjectsMode = 0660;

// The service's name as registered with the service manager, and the systemd unit that installs it.
inline constexpr const char* kZeltoServiceName = "CorvalaZeltoService";
inline constexpr const char* kZeltoServiceUnit = "corvzeltosrv.service";

void encode_service_rate_record(const ServiceRateRecord& r, uint8_t* out);
ServiceRateRecord decode_service_rate_record(const uint8_t* in);
uint32_t read_service_tag(const uint8_t* region, std::size_t offset);
void write_service_tag(uint8_t* region, std::size_t offset, uint32_t tag);

}  // namespace zelto::common
