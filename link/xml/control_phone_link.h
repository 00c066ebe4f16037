#pragma once
// The soft device's link to the phone is the session's control link: its messages are the XML
// documents of xml_requests.h, a kick drops ctl_socket, and the session's flags are the pairing
// session's.
#include "link/link_namespace.h"
#include "softdev/phone_link.h"

namespace zelto::link {

class ControlPhoneLink final : public PhoneLink {
 public:
  int prepare_and_send_request(int kind, const char* text) override;
  int prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) override;
  int kick() override;
  void set_link_down() override;
  bool count_down_unpaired() override;
};

// Installs the program's one ControlPhoneLink, for the rest of the process: a soft device thread a
// bounded join left behind may still send.
void install_control_phone_link();

}  // namespace zelto::link
