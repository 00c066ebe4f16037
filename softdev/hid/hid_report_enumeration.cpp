/*
 * Runs once the UC client has read the report descriptor. It marks the soft device
 * ENUMERATING_COMPLETED, tells the phone, ends the pairing dialog, updates the shell view and asks
 * the phone for its web server configuration.
 */
#include "common/log.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

void announce_enumeration_completed(const DeviceSession& s) {
  SoftDevice& sd = s.device;
  sd.Soft_device_state.store(ENUMERATING_COMPLETED);
  log_msg(ZELTO_DBG_WRN, "%s: %d soft_device_state ENUMERATING_COMPLETED\n", kHidLogFunction, __LINE__);
  s.phone.prepare_and_send_request(XML_REQ_NOTIFY_ENUMERATING_COMPLETED, nullptr);
  // A manual pairing is over once the UC client sees the device: its dialog can go.
  s.shell.pairing_completed();
  s.shell.state_changed(SessionView::kPairedAnnounced);
  s.phone.prepare_and_send_request(XML_REQ_WEB_SERVER_CONFIG, nullptr);
  // The DSCP value is asked for only while a GRUU is held; otherwise this handler asks for nothing
  // more.
  if (sd.hid_requests.gruu_valid()) {
    log_msg(ZELTO_DBG_WRN, "Seeking DSCP value from the phone\n");
    s.phone.prepare_and_send_request(XML_REQ_QOS_DSCP_VALUE, nullptr);
  }
}

}  // namespace zelto::softdev
