#pragma once
// Stand-in for the Windows quality-of-service flows (qWAVE): a socket added to a flow of a traffic
// type gets the DSCP that qWAVE uses for that type in the IP header of every packet it sends.
#include "platform/os/win_types.h"

namespace platform {

// The traffic types as qWAVE numbers them.
inline constexpr int kQosTrafficTypeFirst = 0;
inline constexpr int kQosTrafficTypeLast = 5;

// DSCP of a traffic type, or -1 for a number that is no traffic type.
int qos_traffic_type_dscp(int traffic_type);

// Marks every packet `fd` sends with the DSCP of `traffic_type`; there is no flow to release,
// the marking ends with the socket. kErrorSuccess, kErrorInvalidParameter for an unknown type, or
// the socket's error (error_from_errno).
Dword socket_add_to_qos_flow(int fd, int traffic_type);

}  // namespace platform
