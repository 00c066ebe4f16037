#include "softdev/soft_device.h"

#include <cstring>

#include "common/installed_instance.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

SoftDevice program_device;
constinit InstalledInstance<SoftDevice> installed{program_device};

}  // namespace

SoftDevice& soft_device() { return installed.get(); }

void install_soft_device(SoftDevice* device) { installed.install(device); }

SoftDevice* installed_soft_device() { return installed.installed(); }

void SoftDevice::create_shared_locks_and_lists() {
  {
    std::lock_guard<std::mutex> g(pb_ring_lock);
    isoch_out_done_head.clear();
  }
  {
    std::lock_guard<std::mutex> g(cp_ring_lock);
    isoch_in_req_head.clear();
  }
  {
    std::lock_guard<std::mutex> g(intr_in_req_lock);
    intr_in_req_head.clear();
  }
  {
    std::lock_guard<std::mutex> g(hid_req_lock);
    hid_req_head.clear();
  }
}

void SoftDevice::clear_interrupt_requests() {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  intr_in_req_head.clear();
}

void SoftDevice::reset_gruu_handover() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover = GruuHandover{};
}

void SoftDevice::clear_gruu_text() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
}

void SoftDevice::request_gruu_in(int ticks) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover.gruu_request_countdown = ticks;
}

void SoftDevice::invalidate_gruu(int ticks) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover.gruu_valid = 0;
  std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
  gruu_handover.gruu_request_countdown = ticks;
  gruu_handover.gruu_send_status = NOT_SENT;
}

void SoftDevice::store_gruu(std::string_view gruu) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
  std::memcpy(gruu_handover.gruu, gruu.data(), gruu.size());
  gruu_handover.to_send = static_cast<int>(gruu.size());
  gruu_handover.gruu_send_status = NOT_SENT;
  gruu_handover.report_count = 0;
  gruu_handover.gruu_send_offset = 0;
  gruu_handover.gruu_valid = 1;
}

}  // namespace zelto::softdev
