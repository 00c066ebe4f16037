#pragma once
// The HID request queue and the GRUU hand-over, with the one lock that guards both: the phone
// link, the HID report handler and the debug console queue requests and hand over the GRUU, the
// interrupt endpoint thread takes them one tick at a time. Each member takes hid_req_lock for
// itself and lets go before it returns; what must change together changes in one member, so no
// caller ever holds the lock or sees half a hand-over.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/request_queue.h"
#include "common/shared_lists.h"
#include "softdev/hid/hid_input_reports.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

// Which chunk of the GRUU an input report carries.
enum class GruuChunk { First, Middle, Last };

// What one GRUU step of the interrupt endpoint thread found and did, for the log lines and the
// request to the phone that follow once the lock is released.
struct GruuStep {
  int status = NOT_SENT;  // the delivery state the step started from
  bool started_sending = false;
  bool request_gruu = false;
  bool built = false;  // a chunk went into the report
  GruuChunk chunk = GruuChunk::First;
  int to_send = 0;
  int report_count = 0;
};

// The hand-over's counters as a GRUU refresh left them.
struct GruuCounters {
  int report_count = 0;
  int to_send = 0;
};

class HidRequests {
 public:
  HidRequests() = default;
  HidRequests(const HidRequests&) = delete;
  HidRequests& operator=(const HidRequests&) = delete;

  // Appends a request at the tail; without memory the request is lost (the UC client simply gets
  // no report for it).
  void queue(const HidRequest& request);
  // The request at the head, left where it is; none when the queue is empty.
  std::optional<HidRequest> oldest_queued() const;
  // Removes the head if it still is `held` (someone may have emptied the queue meanwhile).
  // Returns whether it did.
  bool remove_head_if(const HidRequest& held);
  void clear();
  // Every queued request, oldest first, leaving the queue empty.
  std::vector<HidRequest> take_all();
  std::size_t size() const;

  // The phone's GRUU (at most kGruuBytes - 1 bytes) becomes the one to deliver, from its start.
  void store_gruu(std::string_view gruu);
  // Back to its first state (no GRUU, nothing to deliver).
  void reset_gruu_handover();
  // Empties the GRUU text and nothing else.
  void clear_gruu_text();
  // The interrupt endpoint thread asks the phone for the GRUU after `ticks` more of its ticks.
  void request_gruu_in(int ticks);
  // The GRUU held so far is no longer the phone's: it is emptied and marked invalid and unsent,
  // and a new one is asked for after `ticks` ticks.
  void invalidate_gruu(int ticks);
  // As invalidate_gruu, and the delivery starts over from its first chunk.
  GruuCounters restart_gruu_delivery(int ticks);
  // A new device's start: the GRUU held (copied into `gruu`, terminated) is delivered once the
  // UC client asks for input reports; without one the delivery state starts over. Returns its
  // length. Read and set at once: a GRUU stored in between would otherwise be marked as none.
  int prepare_gruu_handover(char (&gruu)[kGruuBytes]);
  bool gruu_valid() const;
  // One step of the GRUU's delivery on the interrupt endpoint thread: counts the request
  // countdown down, starts a delivery, or takes the next chunk into `report`.
  GruuStep next_gruu_report(InputReport& report);

  // A copy of the whole hand-over, and its replacement, for whoever must see or set it entire.
  GruuHandover gruu_snapshot() const;
  void set_gruu_handover(const GruuHandover& handover);

 private:
  mutable std::mutex hid_req_lock;        // guards hid_req_head and gruu_handover
  RequestQueue<HidRequest> hid_req_head;  // under hid_req_lock
  GruuHandover gruu_handover;             // under hid_req_lock
};

}  // namespace zelto::softdev
