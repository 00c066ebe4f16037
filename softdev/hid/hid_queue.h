#pragma once
// The HID request types and the GRUU hand-over's record: how the phone link, the HID report
// handler and the debug console ask the interrupt endpoint thread for input reports to the UC
// client. The queue and the hand-over itself are the soft device's (softdev/hid/hid_requests.h).
#include <cstddef>
#include <cstdint>

#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

// hid_req_type values.
enum hid_req_type : uint16_t {
  hb_response = 1,
  signin_request = 2,
  signin_limited = 4,
  signin_failed = 8,
  prompt_for_deskphone_signout = 16,
  signout_request = 32,
  dismiss_signin_request = 64,
  answer_call = 248,
  mic_mute = 249,
  keypad_entry = 250,
  end_call = 251,
  mic_unmute = 252,
  hold_call = 253,
  resume_call = 254,
};

// Value of a HidRequest: a vendor request dropped while signed out, or a desk-phone request.
inline constexpr uint32_t kHidValueDeskphone = 0;
inline constexpr uint32_t kHidValueVendor = 1;

// Appends a request at the tail of the HID request queue of `sd`.
class SoftDevice;
void queue_hid_request(SoftDevice& sd, uint16_t type, uint16_t code, uint32_t value);

enum GRUU_SEND_STATUS : int { NOT_SENT = 0, SENDING = 1, SENT = 2 };

inline constexpr std::size_t kGruuBytes = 1024;
// Reports of a GRUU when no delivery is due.
inline constexpr int kGruuNoDeliveryReportCount = 3;

// The GRUU the phone sent and its delivery to the UC client.
struct GruuHandover {
  char gruu[kGruuBytes] = {};
  int gruu_valid = 0;
  int to_send = 0;
  int gruu_send_offset = 0;
  int report_count = kGruuNoDeliveryReportCount;
  int gruu_send_status = NOT_SENT;
  int gruu_request_countdown = 0;
};

// The UC client's sign-in state as a probe reads it.
enum SFB_CLIENT_STATE : int32_t { SFB_STATE_UNKNOWN = -1, SFB_STATE_SIGNED_IN = 0, SFB_STATE_SIGNED_OUT = 1 };
// Probes of the UC client made over the whole run at most.
inline constexpr int kMaxUcClientProbes = 5;

}  // namespace zelto::softdev
