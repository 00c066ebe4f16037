#pragma once
// The handlers of the requests that the link thread reads, all run on the link thread. Control
// handlers return 1 when their reply was written and 0 when the write failed or the request was
// left unanswered (the link loop then stalls it); -1 means no handler took the request.
#include "softdev/reply_write.h"
#include "softdev/usb_request.h"

// Converts and checks the record, then hands it to its handler by endpoint and recipient.
int process_dev_data(ReplyWriter& w, std::span<const uint8_t> record);

int process_standard_device_requests(ReplyWriter& w, const UsbRequest& r);
int process_audio_class_specific_requests(ReplyWriter& w, const UsbRequest& r);
int process_endpoint_requests(ReplyWriter& w, const UsbRequest& r);
int process_hid_class_specific_requests(ReplyWriter& w, const UsbRequest& r);

// Requests answered later by the link loop; each returns 0.
int process_interrupt_in_requests(const UsbRequest& r);
int process_Isoch_out_requests(const UsbRequest& r);
int process_Isoch_in_requests(const UsbRequest& r);
