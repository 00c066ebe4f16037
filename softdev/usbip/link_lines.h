#pragma once
// The throttled lines the link thread writes about what its host sends: records too long or too
// short, unknown commands, sequence gaps and repeats, unknown endpoints, requests past their
// bounds. Whoever drives the bus may send such records as fast as it likes. Each device has its
// own set, written by its link thread alone (so no lock); two devices side by side count their
// hosts apart.
#include "common/log_throttle.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

struct LinkLines {
  // The bus read.
  LogThrottle oversized_record{kOutsideInputBurst, kOutsideInputEvery, kOutsideInputMaxPerSecond};
  ThrottledLine short_read;
  // The dispatch.
  ThrottledLine short_record;
  ThrottledLine unknown_command;
  ThrottledLine old_packet;
  ThrottledLine missing;
  ThrottledLine repeated;
  ThrottledLine invalid_endpoint;
  // The requests past their bounds.
  ThrottledLine playback_ring_full;
  ThrottledLine isoch_in_refusal;
  LogThrottle interrupt_refusal{kOutsideInputBurst, kOutsideInputEvery, kOutsideInputMaxPerSecond};
};

}  // namespace zelto::softdev
