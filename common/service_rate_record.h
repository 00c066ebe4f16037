#pragma once
// The request and reply between Norvex and the sampling-rate service, and the socket that carries
// them: a Unix stream socket in the service's runtime folder that only the service makes. Each
// connection carries one request, the 12-byte record (little-endian), and its reply, the same 12
// bytes, on the same connection: a reply can only ever reach the request it answers.
#include <cstddef>
#include <cstdint>
#include <string>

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

constexpr uint16_t kServiceDeviceRender = 0;
constexpr uint16_t kServiceDeviceCapture = 1;
constexpr uint16_t kServiceAckFailed = 0;
constexpr uint16_t kServiceAckDone = 1;

// The socket's name in the machine runtime folder, and the lock beside it that the serving
// instance holds. Access: the service's owner and the group of the app's users.
inline constexpr const char* kServiceSocketName = "zelto-service.sock";
inline constexpr const char* kServiceSocketLockName = "zelto-service.lock";
constexpr unsigned kServiceSocketMode = 0660;
std::string service_socket_path();
std::string service_socket_lock_path();

// The service's name as registered with the service manager, and the systemd unit that installs it.
inline constexpr const char* kZeltoServiceName = "CorvalaZeltoService";
inline constexpr const char* kZeltoServiceUnit = "corvzeltosrv.service";

void encode_service_rate_record(const ServiceRateRecord& r, uint8_t* out);
ServiceRateRecord decode_service_rate_record(const uint8_t* in);

}  // namespace zelto::common
