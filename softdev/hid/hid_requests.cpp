/*
 * Implements the HID request queue and the GRUU hand-over on top of one mutex. Each member locks
 * for its whole body, so the interrupt endpoint thread sees a queued request or a hand-over change
 * complete or not at all. GRUU members move the hand-over between three states. The first is the
 * default, with nothing to deliver and report_count at kGruuNoDeliveryReportCount. The second is a
 * stored GRUU whose delivery starts at offset 0. The third is an emptied, invalid GRUU with a
 * countdown before the phone is asked again.
 */
#include "softdev/hid/hid_requests.h"

#include <cstring>
#include <new>

namespace zelto::softdev {

void HidRequests::queue(const HidRequest& request) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  try {
    hid_req_head.push_back(request);
  } catch (const std::bad_alloc&) {
    // Without memory the request is lost: the UC client simply gets no report for it.
  }
}

std::optional<HidRequest> HidRequests::oldest_queued() const {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  if (hid_req_head.empty()) return std::nullopt;
  return hid_req_head.front();
}

// A head with the same type, code and value counts as the held request. If the queue was cleared
// and an identical request queued since, that newer one is removed.
bool HidRequests::remove_head_if(const HidRequest& held) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  if (hid_req_head.empty()) return false;
  const HidRequest& head = hid_req_head.front();
  if (head.type != held.type || head.code != held.code || head.value != held.value) return false;
  hid_req_head.pop_front();
  return true;
}

void HidRequests::clear() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  hid_req_head.clear();
}

// The copy and the clear happen under one lock, so a request queued by another thread is either
// returned here or left for later, never dropped in between.
std::vector<HidRequest> HidRequests::take_all() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  std::vector<HidRequest> out(hid_req_head.begin(), hid_req_head.end());
  hid_req_head.clear();
  return out;
}

std::size_t HidRequests::size() const {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  return hid_req_head.size();
}

void HidRequests::store_gruu(std::string_view gruu) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  // The zeroed buffer gives the terminator when the GRUU is shorter than kGruuBytes. The size is
  // not checked here, so callers keep it at most kGruuBytes - 1.
  std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
  std::memcpy(gruu_handover.gruu, gruu.data(), gruu.size());
  gruu_handover.to_send = static_cast<int>(gruu.size());
  gruu_handover.gruu_send_status = NOT_SENT;
  // A report_count of 0, unlike the default kGruuNoDeliveryReportCount, means a delivery is due
  // from the first chunk.
  gruu_handover.report_count = 0;
  gruu_handover.gruu_send_offset = 0;
  gruu_handover.gruu_valid = 1;
}

void HidRequests::reset_gruu_handover() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  // Besides the text, this also zeroes the countdown and to_send and sets report_count back to
  // kGruuNoDeliveryReportCount.
  gruu_handover = GruuHandover{};
}

void HidRequests::clear_gruu_text() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  // gruu_valid, to_send and the send state keep their values, so they may still describe the text
  // just erased.
  std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
}

void HidRequests::request_gruu_in(int ticks) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover.gruu_request_countdown = ticks;
}

void HidRequests::invalidate_gruu(int ticks) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover.gruu_valid = 0;
  std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
  gruu_handover.gruu_request_countdown = ticks;
  gruu_handover.gruu_send_status = NOT_SENT;
}

GruuCounters HidRequests::restart_gruu_delivery(int ticks) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  GruuHandover& g = gruu_handover;
  g.gruu_request_countdown = ticks;
  g.gruu_send_status = NOT_SENT;
  g.report_count = 0;
  g.gruu_send_offset = 0;
  g.gruu_valid = 0;
  std::memset(g.gruu, 0, sizeof g.gruu);
  // to_send is not reset, so the pair returned is {0, length of the previous GRUU}. The caller
  // only logs it.
  return {g.report_count, g.to_send};
}

int HidRequests::prepare_gruu_handover(char (&gruu)[kGruuBytes]) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  std::memcpy(gruu, gruu_handover.gruu, kGruuBytes);
  // Forcing the last byte to zero keeps strlen inside the buffer: a buffer full of non-zero bytes
  // yields 1023.
  gruu[kGruuBytes - 1] = '\0';
  const int length = static_cast<int>(std::strlen(gruu));
  gruu_handover.to_send = length;
  // A non-empty GRUU keeps its delivery counters and is only marked valid. An empty one returns to
  // the no-delivery state with report_count 3.
  if (length != 0) {
    gruu_handover.gruu_valid = 1;
  } else {
    gruu_handover.report_count = kGruuNoDeliveryReportCount;
    gruu_handover.gruu_send_offset = 0;
    gruu_handover.gruu_send_status = NOT_SENT;
    gruu_handover.gruu_valid = 0;
  }
  return length;
}

bool HidRequests::gruu_valid() const {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  return gruu_handover.gruu_valid != 0;
}

GruuHandover HidRequests::gruu_snapshot() const {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  return gruu_handover;
}

void HidRequests::set_gruu_handover(const GruuHandover& handover) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover = handover;
}

}  // namespace zelto::softdev
