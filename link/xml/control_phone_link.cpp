#include "link/xml/control_phone_link.h"

#include "link/pairing/pairing_session.h"

namespace zelto::link {

int ControlPhoneLink::prepare_and_send_request(int kind, const char* text) {
  return zelto::link::prepare_and_send_request(ctx_, kind, text);
}

int ControlPhoneLink::prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) {
  return zelto::link::prepare_and_send_response(ctx_.pairing, kind, texts);
}

int ControlPhoneLink::kick() { return ctx_.pairing.ctl_socket.kick(); }

void ControlPhoneLink::set_link_down() { ctx_.pairing.link_down.store(1); }

bool ControlPhoneLink::count_down_unpaired() {
  // The session thread may set the countdown anew at any moment: count down only what is there.
  std::atomic<int32_t>& countdown = ctx_.pairing.unpaired_countdown;
  int32_t left = countdown.load();
  while (left != 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

}  // namespace zelto::link
