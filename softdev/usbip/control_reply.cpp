#include "softdev/usbip/control_reply.h"

#include <algorithm>
#include <cstring>

#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

namespace {

bool send_with_header(ReplyWriter& w, const UsbipReplyHeader& header, std::span<const uint8_t> data) {
  auto buf = w.buffer();
  const std::size_t n = std::min(data.size(), buf.size() - kUsbipHeaderBytes);
  UsbipReplyHeader h = header;
  h.actual_length = static_cast<uint32_t>(n);
  const auto encoded = encode_usbip_reply_header(h);
  std::memcpy(buf.data(), encoded.data(), kUsbipHeaderBytes);
  if (n != 0) std::memcpy(buf.data() + kUsbipHeaderBytes, data.data(), n);
  return w.write(kUsbipHeaderBytes + n);
}

}  // namespace

bool send_status_reply(ReplyWriter& w, const UsbRequest& r) {
  return send_with_header(w, control_reply_header(r.header, 0), {});
}

std::size_t control_in_length(const UsbRequest& r, std::size_t available) {
  // A reply longer than wLength would be a babble on a real bus, and one longer than the transfer
  // buffer is a reply the host side of USB/IP refuses (it drops the whole connection).
  return std::min<std::size_t>({available, r.setup.wLength, r.header.transfer_buffer_length});
}

bool send_data_reply(ReplyWriter& w, const UsbRequest& r, std::span<const uint8_t> data) {
  return send_with_header(w, control_reply_header(r.header, 0), data.first(control_in_length(r, data.size())));
}

bool send_stall_reply(ReplyWriter& w, const UsbRequest& r) {
  UsbipReplyHeader h = control_reply_header(r.header, 0);
  h.status = kUsbipStatusStall;
  return send_with_header(w, h, {});
}

bool send_endpoint_status_reply(ReplyWriter& w, const UsbRequest& r, int32_t status) {
  UsbipReplyHeader h = endpoint_reply_header(r.header, 0);
  h.status = status;
  return send_with_header(w, h, {});
}

}  // namespace zelto::softdev
