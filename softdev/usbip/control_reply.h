#pragma once
// Control replies of the handlers that run on the link thread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "softdev/usbip/reply_write.h"
#include "softdev/usbip/usb_request.h"

namespace zelto::softdev {

// A status reply: 48 bytes, actual_length 0. True when written.
bool send_status_reply(ReplyWriter& w, const UsbRequest& r);
// How many of `available` bytes a control IN reply carries: no more than the host asked for
// (wLength) nor than its transfer buffer holds (transfer_buffer_length).
std::size_t control_in_length(const UsbRequest& r, std::size_t available);
// A data reply of a control IN request: the data cut to control_in_length. True when written.
bool send_data_reply(ReplyWriter& w, const UsbRequest& r, std::span<const uint8_t> data);
// The reply to a request that nobody answers: status -32 (stall), no data.
bool send_stall_reply(ReplyWriter& w, const UsbRequest& r);
// A reply without data that repeats the request's direction, ep and number_of_packets: with status
// 0 the answer to the HID vendor output report, with a negative status a refused request.
bool send_endpoint_status_reply(ReplyWriter& w, const UsbRequest& r, int32_t status = 0);

}  // namespace zelto::softdev
