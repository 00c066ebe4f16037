/*
 * Keeps the program's own SoftDevice for the whole run, which a test may replace by installing
 * another; the stream queries read the attached session state.
 */
#include "softdev/soft_device.h"

#include <memory>

#include "common/installed_instance.h"
#include "softdev/device_session_state.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

ProcessLifetime<SoftDevice> program_device;
constinit InstalledInstance<SoftDevice> installed{program_device.value};

}  // namespace

SoftDevice& soft_device() { return installed.get(); }

void install_soft_device(SoftDevice* device) { installed.install(device); }

SoftDevice* installed_soft_device() { return installed.installed(); }

int SoftDevice::speaker_active() const {
  // Holding this shared_ptr keeps the state alive while it is read, even if it is detached
  // meanwhile; no session gives 0.
  const std::shared_ptr<const DeviceSessionState> state = session_state_.get();
  return state ? state->spk_active.load() : 0;
}

int SoftDevice::microphone_active() const {
  const std::shared_ptr<const DeviceSessionState> state = session_state_.get();
  return state ? state->mic_active.load() : 0;
}

void SoftDevice::create_shared_locks_and_lists() {
  pb_ring.clear_notices();
  cp_ring.clear_requests();
  interrupt_requests.clear();
  hid_requests.clear();
}

}  // namespace zelto::softdev
