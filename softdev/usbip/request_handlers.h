#pragma once
// The handlers of the requests that the link thread reads, all run on the link thread. Control
// handlers return 1 when their reply was written and 0 when the write failed or the request was
// left unanswered (the link loop then stalls it); -1 means no handler took the request. Each takes
// the plug-in whose link thread read the request.
#include <cstddef>

#include "common/audio_ring_slots.h"
#include "softdev/device_session.h"
#include "softdev/usbip/reply_write.h"
#include "softdev/usbip/usb_request.h"

namespace zelto::softdev {

// The operations the handlers' error lines name, also where a step inside one of them reports.
inline constexpr const char* kDevDataLogFunction = "process_dev_data";
inline constexpr const char* kStandardLogFunction = "process_standard_device_requests";
inline constexpr const char* kAudioClassLogFunction = "process_audio_class_specific_requests";

// Converts and checks the record, then hands it to its handler by endpoint and recipient.
int process_dev_data(const DeviceSession& s, ReplyWriter& w, std::span<const uint8_t> record);

int process_standard_device_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r);
int process_audio_class_specific_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r);
int process_endpoint_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r);
int process_hid_class_specific_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r);

// Interrupt IN requests that may wait for their input report at one time. A host keeps a few
// outstanding (one or two per interface); the bound only stops a host that keeps asking without
// reading from growing the list without end.
inline constexpr std::size_t kMaxPendingInterruptRequests = 32;

// Isochronous IN requests that may wait for their capture block at one time:
// kMaxPendingIsochInRequests (common/audio_ring_slots.h, where the bus driver finds it too). It is
// also the room the list has from the start, so it never grows.

// Requests answered later by the link loop; each returns 0. An interrupt IN request beyond
// kMaxPendingInterruptRequests, or an isochronous IN request beyond kMaxPendingIsochInRequests, is
// answered at once with kUsbipStatusNoRoom instead: the host's own answer for a request the device
// has no room for, so that nothing waits for ever on either side.
int process_interrupt_in_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r);
int process_Isoch_out_requests(const DeviceSession& s, const UsbRequest& r);
int process_Isoch_in_requests(const DeviceSession& s, const UsbRequest& r);
// What process_Isoch_in_requests returns for a request it had no room for; the dispatch then
// refuses it with refuse_isoch_in_request, which returns 0.
inline constexpr int kIsochInNoRoom = 1;
int refuse_isoch_in_request(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r);

}  // namespace zelto::softdev
