/*
 * Builds the 12-byte rate record and reads it back field by field at fixed little-endian offsets.
 * It also forms the paths of the service socket and of its lock, both directly inside the runtime
 * folder.
 */
#include "common/service_rate_record.h"

#include "common/byte_order.h"
#include "platform/os/paths.h"

namespace zelto::common {

namespace {
constexpr std::size_t kDirOffset = 0;
constexpr std::size_t kDeviceOffset = 2;
constexpr std::size_t kFreqOffset = 4;
constexpr std::size_t kAckOffset = 8;
// The offsets fill 12 bytes: dir 0..1, device 2..3, freq 4..7, ack 8..9, padding 10..11, so the
// record and its reply have the same layout.
constexpr std::size_t kPaddingOffset = 10;
}  // namespace

void encode_service_rate_record(const ServiceRateRecord& r, uint8_t* out) {
  put_le16(out + kDirOffset, r.dir);
  put_le16(out + kDeviceOffset, r.device);
  put_le32(out + kFreqOffset, r.freq);
  put_le16(out + kAckOffset, r.ack);
  put_le16(out + kPaddingOffset, r.padding);
}

ServiceRateRecord decode_service_rate_record(const uint8_t* in) {
  ServiceRateRecord r;
  r.dir = get_le16(in + kDirOffset);
  r.device = get_le16(in + kDeviceOffset);
  r.freq = get_le32(in + kFreqOffset);
  r.ack = get_le16(in + kAckOffset);
  r.padding = get_le16(in + kPaddingOffset);
  return r;
}

// The name is appended after one '/', so the socket and the lock sit side by side in the runtime
// folder.
std::string service_socket_path() { return platform::paths::runtime_dir() + "/" + kServiceSocketName; }

std::string service_socket_lock_path() { return platform::paths::runtime_dir() + "/" + kServiceSocketLockName; }

}  // namespace zelto::common
