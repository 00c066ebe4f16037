#include "link/xml/control_phone_link.h"

#include "link/pairing/pairing_session.h"
#include "link/xml/xml_requests.h"

namespace zelto::link {

int ControlPhoneLink::prepare_and_send_request(int kind, const char* text) {
  return zelto::link::prepare_and_send_request(kind, text);
}

int ControlPhoneLink::prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) {
  return zelto::link::prepare_and_send_response(kind, texts);
}

int ControlPhoneLink::kick() { return pairing_session().ctl_socket.kick(); }

void ControlPhoneLink::set_link_down() { pairing_session().link_down.store(1); }

bool ControlPhoneLink::count_down_unpaired() {
  // The session thread may set the countdown anew at any moment: count down only what is there.
  std::atomic<int32_t>& countdown = pairing_session().unpaired_countdown;
  int32_t left = countdown.load();
  while (left != 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

void install_control_phone_link() {
  static ControlPhoneLink link;
  install_phone_link(&link);
}

}  // namespace zelto::link
