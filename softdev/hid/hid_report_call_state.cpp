// The call state and the mute icon that the UC client shows: in playback mode the phone follows
// them through call-control requests.
#include <atomic>

#include "common/log.h"
#include "common/settings.h"
#include "common/xml_kinds.h"
#include "softdev/device_session_state.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/phone_link.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

constexpr std::size_t kDisplayControlOffset = 1;
constexpr std::size_t kPresenceOffset = 1;
constexpr std::size_t kMuteOffset = 2;

// Display control values (call states) and the request each sends in playback mode (0: none).
struct CallState {
  uint8_t value;
  const char* name;
  uint32_t log_level;
  int kind;
};
constexpr CallState kCallStates[] = {
    {0x00, "DCR_NO_CHANGE", ZELTO_DBG_INFO, 0},
    {0x08, "DCR_HOME_SCREEN", ZELTO_DBG_INFO, 0},
    {0x10, "DCR_RDY_TO_CALL", ZELTO_DBG_INFO, 0},
    {0x18, "DCR_OUT_GNG_CALL.", ZELTO_DBG_WRN, XML_REQ_LC_OUTGOING_CALL},
    {0x20, "DCR_INCMG_CALL", ZELTO_DBG_WRN, XML_REQ_LC_INCOMING_CALL},
    {0x28, "DCR_IN_CALL", ZELTO_DBG_WRN, XML_REQ_LC_IN_CALL},
    {0x30, "DCR_HOLD_CALL", ZELTO_DBG_INFO, XML_REQ_LC_HOLD_CALL},
    {0x38, "DCR_END_CALL", ZELTO_DBG_WRN, XML_REQ_LC_END_CALL},
};

// Mute icon values and their requests; the other two values change nothing.
struct MuteIcon {
  uint8_t value;
  const char* name;
  int kind;
};
constexpr MuteIcon kMuteIcons[] = {
    {ICON_MUTE_ON, "ICON_MUTE_ON", XML_REQ_LC_MUTE},
    {ICON_MUTE_OFF, "ICON_MUTE_OFF", XML_REQ_LC_UNMUTE},
};

}  // namespace

void handle_display_control_report(const DeviceSession& s, const HidOutReport& report) {
  const uint8_t byte = report.bytes[kDisplayControlOffset];
  const uint8_t value = byte & kDisplayControlValueMask;
  log_msg(ZELTO_DBG_VDBG, "DISPLAY CONTROL REPORT: 0x%02x 0x%02x\n", byte, value);
  for (const CallState& c : kCallStates) {
    if (c.value != value) continue;
    log_msg(c.log_level, "%s\n", c.name);
    if (c.kind != 0 && s.run.settings.PLAYBACK_MODE_EN != 0) s.phone.prepare_and_send_request(c.kind, nullptr);
    return;
  }
}

void handle_icon_control_report(const DeviceSession& s, const HidOutReport& report) {
  const uint8_t presence = report.bytes[kPresenceOffset];
  const uint8_t mute_byte = report.bytes[kMuteOffset];
  const uint8_t mute = mute_byte & kIconMuteMask;
  log_msg(ZELTO_DBG_VDBG, "ICON CONTROL REPORT Presence Icon: 0x%02x 0x%02x\n", presence, presence & kIconPresenceMask);
  log_msg(ZELTO_DBG_VDBG, "ICON CONTROL REPORT Mute: 0x%02x 0x%02x\n", mute_byte, mute);
  for (const MuteIcon& m : kMuteIcons) {
    if (m.value != mute) continue;
    log_msg(ZELTO_DBG_WRN, "%s\n", m.name);
    // The phone mutes its own microphone only while the UC client's call audio runs through it.
    if (s.state.spk_active.load() != 0 && s.run.settings.PLAYBACK_MODE_EN != 0)
      s.phone.prepare_and_send_request(m.kind, nullptr);
    return;
  }
}

}  // namespace zelto::softdev
