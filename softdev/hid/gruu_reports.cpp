// The GRUU's delivery to the UC client: vendor input reports of message code 2, the first with
// the whole length, then middle chunks while 31 or more bytes remain, then a last chunk with the
// rest (empty when the bytes ran out exactly at the end of a chunk).
#include <algorithm>
#include <cstring>

#include "softdev/hid/hid_report_descriptor.h"
#include "softdev/hid/hid_requests.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

constexpr uint8_t kMsgGruu = 0x02;
// The vendor message framing the UC client also uses towards the device: the first chunk carries
// the length in bytes 2-3 (little-endian), the others start their payload at byte 2.
static_assert(kInputReportBytes == kHidOutReportBytes, "vendor reports are framed alike both ways");
constexpr int kFirstPayloadBytes = static_cast<int>(kVendorFirstPayloadBytes);
constexpr int kLaterPayloadBytes = static_cast<int>(kVendorLaterPayloadBytes);
constexpr int kByteBits = 8;
constexpr int kByteMask = 0xFF;

// Takes the next chunk of the held GRUU into `report`. The byte counts are bounded by the GRUU
// buffer whatever the counters say, so a GRUU emptied behind the counters' back cannot be read
// beyond its end.
void take_chunk(GruuHandover& h, InputReport& report, GruuStep& step) {
  const int remaining = std::max(h.to_send, 0);
  std::size_t payload_at = kVendorLaterPayloadOffset;
  int room = kLaterPayloadBytes;
  if (h.report_count == 0) {
    step.chunk = GruuChunk::First;
    report[kVendorFramingOffset] = VENDOR_CHUNK_FIRST | kMsgGruu;
    report[kVendorLengthOffset] = static_cast<uint8_t>(remaining & kByteMask);
    report[kVendorLengthOffset + 1] = static_cast<uint8_t>((remaining >> kByteBits) & kByteMask);
    payload_at = kVendorFirstPayloadOffset;
    room = kFirstPayloadBytes;
  } else if (remaining >= kLaterPayloadBytes) {
    step.chunk = GruuChunk::Middle;
    report[kVendorFramingOffset] = VENDOR_CHUNK_MIDDLE | kMsgGruu;
  } else {
    step.chunk = GruuChunk::Last;
    report[kVendorFramingOffset] = VENDOR_CHUNK_LAST | kMsgGruu;
    h.gruu_send_status = SENT;
  }
  report[0] = kVendorReportId;
  const int offset = std::clamp(h.gruu_send_offset, 0, static_cast<int>(kGruuBytes));
  const int taken = std::min({remaining, room, static_cast<int>(kGruuBytes) - offset});
  std::memcpy(report + payload_at, h.gruu + offset, static_cast<std::size_t>(taken));
  h.gruu_send_offset = offset + taken;
  h.to_send = remaining - taken;
  ++h.report_count;
  step.built = true;
  step.to_send = h.to_send;
  step.report_count = h.report_count;
}

}  // namespace

GruuStep HidRequests::next_gruu_report(InputReport& report) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  GruuHandover& h = gruu_handover;
  GruuStep step;
  step.status = h.gruu_send_status;
  switch (h.gruu_send_status) {
    case NOT_SENT:
      if (h.report_count == 0 && h.gruu_valid != 0) {
        h.gruu_send_status = SENDING;
        step.started_sending = true;
      }
      if (h.gruu_request_countdown == 1) {
        step.request_gruu = true;
        h.gruu_request_countdown = 0;
      } else if (h.gruu_request_countdown > 1) {
        --h.gruu_request_countdown;
      }
      break;
    case SENDING:
      take_chunk(h, report, step);
      break;
    default:
      break;
  }
  return step;
}

}  // namespace zelto::softdev
