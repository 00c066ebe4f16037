#pragma once
// The input reports that the interrupt endpoint sends to the UC client: one per queued HID
// request, and the idle telephony report that goes ahead of every desk-phone request.
#include <cstddef>
#include <cstdint>

#include "common/shared_lists.h"
#include "softdev/hid/hid_report_descriptor.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

// Every interrupt IN reply with data carries this many bytes, report ID first.
inline constexpr std::size_t kInputReportBytes = sizeof(PendingInterruptRequest{}.report);
using InputReport = uint8_t[kInputReportBytes];

// Report IDs of the input reports (the vendor reports use the vendor message framing).
inline constexpr uint8_t kTelephonyReportId = HID_RPT_TELEPHONY_IN;
inline constexpr uint8_t kVendorReportId = HID_RPT_VENDOR_IN;

// Fills `report` (already zero) with the input report of `req` and writes its log line. Returns
// false, leaving `report` alone, for a type that has no report. A sign-in request also marks the
// UC client's sign-in window on `sd` as open.
class SoftDevice;
bool build_hid_input_report(SoftDevice& sd, const HidRequest& req, InputReport& report);

// The telephony report with nothing pressed: hook, mute and keys all released.
void build_idle_telephony_report(InputReport& report);

}  // namespace zelto::softdev
