/*
 * Fills the interrupt endpoint's input reports from a table keyed by request type. Each table
 * entry gives the leading bytes to copy, plus an optional log line and its level. Vendor entries
 * start with the vendor report ID and a chunk-and-message byte. Telephony entries set the hook and
 * mute bits in byte 1 and the key in byte 2. A keypad entry patches its key code into byte 2, and
 * a sign-in request opens the device's sign-in window.
 */
#include "softdev/hid/hid_input_reports.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/log.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/usb_request.h"

namespace zelto::softdev {

namespace {

// Telephony report byte 1: Hook Switch in bits 0-1 (+1: off hook, -1: on hook), Phone Mute in
// bit 4. Byte 2 is the key pad field.
constexpr uint8_t kHookSwitchUp = 0x01;
// The hook switch is a two-bit signed field: 0b01 is +1 (off hook), and 0b11 is -1 (on hook) in
// two's complement.
constexpr uint8_t kHookSwitchDown = 0x03;
constexpr uint8_t kPhoneMute = 0x10;
constexpr std::size_t kKeypadByte = 2;

// Vendor report byte 1: chunk position (every one of these is an only chunk) and message code.
constexpr uint8_t kMsgHeartbeat = 0x01;
constexpr uint8_t kMsgSignOut = 0x02;
constexpr uint8_t kMsgSignIn = 0x03;
constexpr uint8_t kMsgDismissSignIn = 0x04;
constexpr uint8_t kMsgSignInLimited = 0x06;

// Room for the longest entry's head, which is 8 bytes for the sign-in reports.
constexpr std::size_t kMaxReportHead = 8;

// One entry per request type; each type appears once, so the first match is the only one.
struct ReportEntry {
  uint16_t type;
  std::size_t length;  // meaningful leading bytes; the rest of the report stays 0
  std::array<uint8_t, kMaxReportHead> head;
  const char* log_text;  // nullptr: no line
  uint32_t log_level;
};

constexpr uint8_t kVendor = kVendorReportId;
constexpr uint8_t kTel = kTelephonyReportId;

// clang-format off
constexpr ReportEntry kReports[] = {
    {hb_response, 4, {kVendor, VENDOR_CHUNK_ONLY | kMsgHeartbeat, 0x02, 0x00}, nullptr, 0},
    {signin_request, 8, {kVendor, VENDOR_CHUNK_ONLY | kMsgSignIn, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
     "**signin_request to LC**\n", ZELTO_DBG_WRN},
    {signin_limited, 4, {kVendor, VENDOR_CHUNK_ONLY | kMsgSignInLimited, 0x04, 0x00}, "**signin_limited to LC**\n",
     ZELTO_DBG_DBG},
    {signin_failed, 8, {kVendor, VENDOR_CHUNK_ONLY | kMsgSignIn, 0x04, 0x00, 0x05, 0x40, 0x00, 0x80},
     "**signin_failed to LC**\n", ZELTO_DBG_DBG},
    {prompt_for_deskphone_signout, 4, {kVendor, VENDOR_CHUNK_ONLY | kMsgSignInLimited, 0x04, 0x00},
     "**prompt_for_deskphone_signout to LC**\n", ZELTO_DBG_DBG},
    {signout_request, 4, {kVendor, VENDOR_CHUNK_ONLY | kMsgSignOut, 0x00, 0x00}, "**signout_request to LC**\n",
     ZELTO_DBG_DBG},
    {dismiss_signin_request, 4, {kVendor, VENDOR_CHUNK_ONLY | kMsgDismissSignIn, 0x00, 0x00},
     "**dissmiss signin request to LC**\n", ZELTO_DBG_WRN},
    {answer_call, 3, {kTel, kHookSwitchUp, 0x00}, nullptr, 0},
    {mic_mute, 3, {kTel, kPhoneMute, 0x00}, "MIC MUTE REPORT\n", ZELTO_DBG_DBG},
    {keypad_entry, 3, {kTel, 0x00, 0x00}, nullptr, 0},  // the key code goes into byte 2
    {end_call, 3, {kTel, kHookSwitchDown, 0x00}, nullptr, 0},
    {mic_unmute, 3, {kTel, kPhoneMute, 0x00}, "MIC MUTE REPORT\n", ZELTO_DBG_DBG},
    {hold_call, 3, {kTel, kHookSwitchUp, 0x00}, nullptr, 0},
    {resume_call, 3, {kTel, kHookSwitchUp, 0x00}, nullptr, 0},
};
// clang-format on

}  // namespace

bool build_hid_input_report(SoftDevice& sd, const HidRequest& req, InputReport& report) {
  const auto* entry =
      std::find_if(std::begin(kReports), std::end(kReports), [&](const ReportEntry& e) { return e.type == req.type; });
  if (entry == std::end(kReports)) return false;
  // Only the entry's leading bytes are copied; the rest keep the zeros the caller left.
  std::memcpy(report, entry->head.data(), entry->length);
  if (req.type == keypad_entry) {
    // Only the low byte of the code fits, e.g. a code of 0x0135 puts 0x35 in byte 2.
    report[kKeypadByte] = low_byte(req.code);
    log_msg(ZELTO_DBG_WRN, "keypad entry %d\n", req.code);
  }
  if (entry->log_text != nullptr) log_msg(entry->log_level, "%s", entry->log_text);
  // Set only after the report is built, so a type missing from the table never opens the window.
  if (req.type == signin_request) sd.signin_window.store(1);
  return true;
}

// Writes bytes 0-2 only; any later bytes keep what they held.
void build_idle_telephony_report(InputReport& report) {
  report[0] = kTelephonyReportId;
  report[1] = 0x00;
  report[kKeypadByte] = 0x00;
}

}  // namespace zelto::softdev
