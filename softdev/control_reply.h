#pragma once
// Control replies of the handlers that run on the link thread.
#include <cstdint>
#include <span>

#include "softdev/reply_write.h"
#include "softdev/usb_request.h"

// A status reply: 48 bytes, actual_length 0. True when written.
bool send_status_reply(ReplyWriter& w, const UsbRequest& r);
// A data reply of a control IN request: the data cut to the request's wLength. True when written.
bool send_data_reply(ReplyWriter& w, const UsbRequest& r, std::span<const uint8_t> data);
// The reply to a request that nobody answers: status -32 (stall), no data.
bool send_stall_reply(ReplyWriter& w, const UsbRequest& r);
// A status reply that repeats the request's direction, ep and number_of_packets (the answer to
// the HID vendor output report).
bool send_endpoint_status_reply(ReplyWriter& w, const UsbRequest& r);
