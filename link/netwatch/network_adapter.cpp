#include "link/netwatch/network_adapter.h"

#include <cstring>

#include "common/log.h"

std::mutex adap_id_lock;
char adap_id[kAdapIdBytes] = {};

void setConnectedInterface(const char* name) {
  {
    std::lock_guard<std::mutex> guard(adap_id_lock);
    std::memset(adap_id, 0, sizeof(adap_id));
    if (name != nullptr) std::memcpy(adap_id, name, strnlen(name, kAdapIdBytes - 1));
  }
  if (name != nullptr) {
    log_msg(ZELTO_DBG_WRN, "setConnectedInterface %s\n", name);
  } else {
    log_msg(ZELTO_DBG_WRN, "setConnectedInterface NULL\n");
  }
}

std::string connected_interface() {
  std::lock_guard<std::mutex> guard(adap_id_lock);
  return std::string(adap_id, strnlen(adap_id, kAdapIdBytes));
}
