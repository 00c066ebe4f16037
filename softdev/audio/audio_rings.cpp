/*
 * Empties both audio rings at link thread start; only playback indexes return to zero.
 */
#include "softdev/audio/audio_rings.h"

#include "softdev/soft_device.h"

namespace zelto::softdev {

void reset_audio_rings(SoftDevice& sd) {
  sd.pb_ring.reset();
  sd.cp_ring.reset_keeping_indexes();
}

}  // namespace zelto::softdev
