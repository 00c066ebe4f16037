#pragma once
// The UC client's HID reports on the speakerphone's HID interface: the output reports it sends
// with SET_REPORT (heartbeat and sign-in data in the vendor message framing, call state, caller
// texts, mute icon, off-hook LED) and the input reports it reads from the interrupt endpoint
// (telephony keys, vendor messages). Every layout comes from the device's report descriptor.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbus {

using ReportBytes = std::vector<uint8_t>;  // report id first

// Report ids and their lengths with the id byte.
inline constexpr uint8_t kReportTelephony = 0x01;
inline constexpr uint8_t kReportVendorOut = 0x03;
inline constexpr uint8_t kReportVendorIn = 0x04;
inline constexpr uint8_t kReportLed = 0x06;
inline constexpr uint8_t kReportDisplayControl = 0x13;
inline constexpr uint8_t kReportFieldSelect = 0x14;
inline constexpr uint8_t kReportText = 0x15;
inline constexpr uint8_t kReportIconControl = 0x16;
inline constexpr std::size_t kVendorReportSize = 33;
inline constexpr std::size_t kLedReportSize = 2;
inline constexpr std::size_t kDisplayControlReportSize = 2;
inline constexpr std::size_t kFieldSelectReportSize = 3;
inline constexpr std::size_t kTextReportSize = 18;
inline constexpr std::size_t kIconReportSize = 3;
inline constexpr std::size_t kTelephonyReportSize = 3;

// Vendor message codes (low four bits of byte 1).
enum VendorCode : uint8_t {
  kVendorHeartbeat = 1,         // UC client -> device; the device answers with the same code
  kVendorGruuOrSignout = 2,     // device -> UC client: the GRUU, or (empty) a sign-out request
  kVendorSignin = 3,            // device -> UC client: sign-in request, or sign-in failed
  kVendorDismissSignin = 4,     // both ways
  kVendorCredentials = 5,       // UC client -> device: SIP URI, user, password, one message each
  kVendorSigninLimited = 6,     // device -> UC client
  kVendorSignoutDeskphone = 7,  // UC client -> device
};

// Call-state values of the display control report (bits 3-6 of byte 1).
enum class CallState : uint8_t {
  kNoChange = 0x00,
  kHomeScreen = 0x08,
  kReadyToCall = 0x10,
  kOutgoing = 0x18,
  kIncoming = 0x20,
  kInCall = 0x28,
  kHold = 0x30,
  kEnd = 0x38,
};
const char* call_state_name(CallState s);
std::optional<CallState> call_state_by_name(std::string_view name);

// Display fields of the field select report.
enum class DisplayField : uint8_t {
  kLocalUserName = 1,
  kCallStatus = 5,
  kOtherPartyName = 6,
  kDuration = 9,
  kNumber = 10,
  kOtherPartyNumber = 11,
  kConversationId = 12,
};
std::optional<DisplayField> display_field_by_name(std::string_view name);

// A whole vendor message as vendor output reports of 33 bytes: one only chunk when the payload
// fits its 29 bytes, else a first chunk (29 bytes), middle chunks (31) and a last chunk (1-31).
std::vector<ReportBytes> vendor_message_reports(uint8_t code, std::string_view payload);
ReportBytes heartbeat_report();
ReportBytes display_control_report(CallState state);
ReportBytes field_select_report(DisplayField field);
// The text as UTF-16LE, eight code units a packet; the last packet carries the flag (an empty
// text is one empty last packet).
std::vector<ReportBytes> text_reports(std::string_view utf8);
ReportBytes mute_icon_report(bool muted);
ReportBytes led_report(bool off_hook);

// The telephony input report (01 b1 b2), as the UC client reads it.
struct TelephonyInput {
  int hook = 0;  // Hook Switch, relative: +1 off-hook, -1 on-hook
  bool flash = false;
  bool redial = false;
  bool mute = false;  // Phone Mute, relative: a toggle
  bool button1 = false;
  bool vendor_key = false;
  uint8_t keypad = 0;  // 0 none, 1-13 Phone Key 0-9, *, #, A
};
std::optional<TelephonyInput> decode_telephony(const uint8_t* report, std::size_t length);
// The key names a UC client acts on ("off_hook", "on_hook", "mute", "key_5", ...).
std::vector<std::string> key_names(const TelephonyInput& in);

// Vendor input reports (04 ...) joined into whole messages: the first or only chunk carries the
// message's 16-bit little-endian length; middle chunks carry 31 bytes; the last chunk the rest.
struct VendorMessage {
  uint8_t code = 0;
  std::string payload;
};
class VendorReassembler {
 public:
  // One vendor input report (report id first). A finished message, or nullopt; a chunk out of
  // order is reported in `error` and drops what was collected.
  std::optional<VendorMessage> feed(const uint8_t* report, std::size_t length, std::string& error);

 private:
  bool collecting_ = false;
  uint8_t code_ = 0;
  std::size_t length_ = 0;
  std::string collected_;
};
// What a vendor input message means to the UC client ("heartbeat_answer", "gruu", ...).
const char* vendor_message_name(const VendorMessage& m);

std::string hex(const uint8_t* bytes, std::size_t length);
std::string utf16le_from_utf8(std::string_view utf8);  // code units as bytes, little-endian

}  // namespace vbus
