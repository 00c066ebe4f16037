/*
 * Probe stubs: the status read only logs sfb_client_state, and the probe start does nothing.
 */
#include "softdev/uc_client_probe.h"

#include "common/log.h"
#include "softdev/hid_queue.h"

void GetLyncClientStatus() {
  log_msg(ZELTO_DBG_WRN, "%s: %d HB Recovery mode is enabled and SFB client state = %d \n", "GetLyncClientStatus",
          __LINE__, static_cast<int>(sfb_client_state.load()));
}

void Check_SFB_Status() {}
