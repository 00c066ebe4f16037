#include "link/xml/control_phone_link.h"

#include "link/transport/ctl_link.h"
#include "link/xml/xml_requests.h"

int ControlPhoneLink::prepare_and_send_request(int kind, const char* text) {
  return ::prepare_and_send_request(kind, text);
}

int ControlPhoneLink::prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) {
  return ::prepare_and_send_response(kind, texts);
}

int ControlPhoneLink::kick() { return ctl_socket.kick(); }

void install_control_phone_link() {
  static ControlPhoneLink link;
  install_phone_link(&link);
}
