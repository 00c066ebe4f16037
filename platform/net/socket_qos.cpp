#include "platform/net/socket_qos.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

namespace platform {

namespace {

// DSCP per traffic type, index = type: best effort CS0, background CS1, excellent effort and
// audio/video CS5, voice and control CS7.
constexpr int kDscpByTrafficType[] = {0x00, 0x08, 0x28, 0x28, 0x38, 0x38};
static_assert(std::size(kDscpByTrafficType) == kQosTrafficTypeLast - kQosTrafficTypeFirst + 1);
// The DSCP fills the upper six bits of the IPv4 TOS octet; the lower two belong to ECN.
constexpr int kDscpShift = 2;

}  // namespace

int qos_traffic_type_dscp(int traffic_type) {
  if (traffic_type < kQosTrafficTypeFirst || traffic_type > kQosTrafficTypeLast) return -1;
  return kDscpByTrafficType[traffic_type - kQosTrafficTypeFirst];
}

Dword socket_add_to_qos_flow(int fd, int traffic_type) {
  const int dscp = qos_traffic_type_dscp(traffic_type);
  if (dscp < 0) return kErrorInvalidParameter;
  const int tos = dscp << kDscpShift;
  if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return error_from_errno(errno);
  return kErrorSuccess;
}

}  // namespace platform
