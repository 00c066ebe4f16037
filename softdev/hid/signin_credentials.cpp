/*
 * Builds the three sign-in help items from chunked vendor reports into fixed slots. take_chunk
 * routes each chunk by its framing bits. A first or only chunk clears the current slot and reads
 * the announced length. Middle chunks append to the slot. A last chunk appends what the length
 * still lacks and terminates the item. Once the third item is done, the slots are XML-escaped,
 * sent to the phone and wiped.
 */
#include "softdev/hid/signin_credentials.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/log.h"
#include "common/xml_escape.h"
#include "common/xml_kinds.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

uint16_t message_length(const HidOutReport& report) { return get_le16(report.bytes.data() + kVendorLengthOffset); }

}  // namespace

SigninCredentials::~SigninCredentials() { OPENSSL_cleanse(signin_credentials, sizeof signin_credentials); }

// Appends up to `len` bytes from `offset` of the report; an item longer than a slot's text is cut.
void SigninCredentials::append(const HidOutReport& report, std::size_t offset, std::size_t len) {
  // The min keeps room at 0 rather than wrapping if signin_item_filled already reached
  // kXmlTextMaxBytes.
  const std::size_t room = kXmlTextMaxBytes - std::min<std::size_t>(signin_item_filled, kXmlTextMaxBytes);
  // The third bound keeps the copy inside the 33-byte report: from offset 4 at most 29 bytes, from
  // offset 2 at most 31.
  const std::size_t n = std::min({len, room, report.bytes.size() - offset});
  std::memcpy(current_slot() + signin_item_filled, report.bytes.data() + offset, n);
  signin_item_filled = static_cast<uint16_t>(signin_item_filled + n);
}

void SigninCredentials::finish_item(std::size_t length) {
  // The terminator goes at the shorter of the announced and stored lengths. An item announced as
  // 40 bytes of which 35 arrived ends at 35.
  current_slot()[std::min<std::size_t>(length, signin_item_filled)] = '\0';
  signin_item_filled = 0;
  ++signin_slot_index;
}

void SigninCredentials::send_signin_help(PhoneLink& phone) {
  for (auto& slot : signin_credentials) escape_xml_chars(slot);
  if (phone.prepare_and_send_response(XML_RSP_SIGNIN_HELP, signin_credentials) == -1)
    log_err(kHidLogFunction, __LINE__, "failed to send response to IPP\n");
  // The slots are wiped whether or not the send succeeded, and the next chunk fills the SIP URI
  // slot again.
  OPENSSL_cleanse(signin_credentials, sizeof signin_credentials);
  signin_slot_index = SIGNIN_SIP_URI;
}

bool SigninCredentials::take_chunk(const HidOutReport& report, PhoneLink& phone) {
  switch (report.bytes[kVendorFramingOffset] & kVendorChunkMask) {
    case VENDOR_CHUNK_ONLY: {
      const uint16_t length = message_length(report);
      log_msg(ZELTO_DBG_VDBG, "Only Chunk len %d\n", length);
      // Clearing the whole slot leaves no bytes of an earlier item behind the new text.
      std::memset(current_slot(), 0, kXmlTextSlotBytes);
      signin_item_length = length;
      signin_item_filled = 0;
      append(report, kVendorFirstPayloadOffset, length);
      finish_item(length);
      break;
    }
    case VENDOR_CHUNK_FIRST:
      signin_item_length = message_length(report);
      log_msg(ZELTO_DBG_VDBG, "First Chunk len %d\n", signin_item_length);
      std::memset(current_slot(), 0, kXmlTextSlotBytes);
      signin_item_filled = 0;
      append(report, kVendorFirstPayloadOffset, kVendorFirstPayloadBytes);
      break;
    case VENDOR_CHUNK_MIDDLE:
      log_msg(ZELTO_DBG_VDBG, "Middle Chunk\n");
      append(report, kVendorLaterPayloadOffset, kVendorLaterPayloadBytes);
      break;
    case VENDOR_CHUNK_LAST:
      log_msg(ZELTO_DBG_VDBG, "Last Chunk\n");
      // Only the bytes still missing are taken. For an announced length of 40, the first chunk
      // stores 29 and the last chunk adds 11, so finish_item(40) ends the item at 40.
      if (signin_item_length > signin_item_filled)
        append(report, kVendorLaterPayloadOffset, signin_item_length - signin_item_filled);
      finish_item(signin_item_length);
      break;
  }
  // Until the third item completes, the chunk only adds to the slots, and the caller leaves
  // signin_window as it is.
  if (signin_slot_index != SIGNIN_ITEMS) return false;
  send_signin_help(phone);
  return true;
}

void handle_signin_chunk(const DeviceSession& s, const HidOutReport& report) {
  log_msg(ZELTO_DBG_VDBG, "Credentials\n");
  SoftDevice& sd = s.device;
  // The sign-in window is cleared only once all three items have gone to the phone.
  if (sd.signin_help.take_chunk(report, s.phone)) sd.signin_window.store(0);
}

}  // namespace zelto::softdev
