/*
 * Defines the three counters the header declares, each starting at zero.
 */
#include "softdev/usbip/softdev_state.h"

std::atomic<uint32_t> last_seqnum{0};
std::atomic<uint32_t> first_req_seen{0};
std::atomic<int> stop_pb_ack{0};
