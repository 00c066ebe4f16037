#include <mutex>

#include "common/log.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "link/xml/xml_requests.h"
#include "shell/config.h"
#include "shell/dialogs/dialog_common.h"
#include "shell/menu_ids.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "shell/window.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/hid/hid_report_handlers.h"

void announce_enumeration_completed() {
  Soft_device_state.store(ENUMERATING_COMPLETED);
  log_msg(ZELTO_DBG_WRN, "%s: %d soft_device_state ENUMERATING_COMPLETED\n", kHidLogFunction, __LINE__);
  prepare_and_send_request(XML_REQ_NOTIFY_ENUMERATING_COMPLETED, nullptr);
  // A manual pairing is over once the UC client sees the device: its dialog can go.
  if (pair_mode.load() == PAIR_MODE_MANUAL && hPairDlg.load() != 0)
    platform::post_message(hMainWnd.load(), IDM_CLOSE_PAIR_DLG, 0, 0);
  update_tray(IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
  prepare_and_send_request(XML_REQ_WEB_SERVER_CONFIG, nullptr);
  bool gruu_valid = false;
  {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    gruu_valid = gruu_handover.gruu_valid != 0;
  }
  if (gruu_valid) {
    log_msg(ZELTO_DBG_WRN, "Seeking DSCP value from the phone\n");
    prepare_and_send_request(XML_REQ_QOS_DSCP_VALUE, nullptr);
  }
}
