/*
 * Defines the shared last-seen USB/IP sequence number, starting at zero.
 */
#include "softdev/softdev_state.h"

std::atomic<uint32_t> last_seqnum{0};
