// Arbitrary request records through the link thread's dispatch and every handler behind it. The
// input's first byte selects the settings (audio mode, rates, log level, a failing reply write,
// the first-request state); the rest is the record as the bus driver would hand it over. Replies
// are discarded; the log stays closed but its lines are still formatted, the level-3513 dumps
// included when the selector asks. Every input starts from the stored descriptors, so a patch
// made by one input never changes what the next one sees.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/log.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/device/descriptors.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

// Selector bits.
constexpr uint8_t kPlaybackMode = 0x01;
constexpr uint8_t kFullLogLevel = 0x02;
constexpr uint8_t kFailingWrite = 0x04;
constexpr uint8_t kFirstRequestSeen = 0x08;
constexpr int kPbRateShift = 4;  // bits 4-5
constexpr int kCpRateShift = 6;  // bits 6-7
constexpr uint8_t kRateBits = 0x03;

// The rates the endpoint selection may report, and one it never does.
constexpr uint32_t kRates[] = {16000, 48000, 8000, 44100};

constexpr platform::Dword kWriteError = 5;
constexpr uint32_t kVendorId = 0x1209;

bool fail_writes = false;

ReplyWriter& writer() {
  static ReplyWriter w([](std::span<const uint8_t>) -> platform::Dword { return fail_writes ? kWriteError : 0; });
  return w;
}

// The settings the code under test reads.
Settings fuzz_settings;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_support::FreshSoftDevice device;
  SoftDevice& sd = *device;
  // The lists the handlers hand requests to, as a session makes them.
  sd.create_shared_locks_and_lists();
  const uint8_t selector = data[0];
  fuzz_settings.PLAYBACK_MODE_EN = (selector & kPlaybackMode) != 0 ? 1 : 0;
  fuzz_settings.USB_VENDOR_ID = kVendorId;
  install_settings(&fuzz_settings);
  logger().LOG_LEVEL.store((selector & kFullLogLevel) != 0 ? ZELTO_DBG_FULL : ZELTO_DBG_VDBG);
  fail_writes = (selector & kFailingWrite) != 0;
  sd.first_req_seen = (selector & kFirstRequestSeen) != 0 ? 1 : 0;
  soft_device().pb_samp_freq = kRates[(selector >> kPbRateShift) & kRateBits];
  soft_device().cp_samp_freq = kRates[(selector >> kCpRateShift) & kRateBits];

  // A fresh plug-in: the last request's number and the interfaces' alternates start at 0.
  process_dev_data(testing_support::InstalledDeviceSession(), writer(), std::span<const uint8_t>(data + 1, size - 1));

  return 0;
}
