#pragma once
// The soft device's link to the phone is the session's control link: its messages are the XML
// documents of xml_requests.h built from the session's context, a kick drops the pairing
// session's ctl_socket, and the session's flags are the pairing session's.
#include "link/link_namespace.h"
#include "link/xml/xml_requests.h"
#include "softdev/phone_link.h"

namespace zelto::link {

class ControlPhoneLink final : public PhoneLink {
 public:
  explicit ControlPhoneLink(const RequestContext& ctx) : ctx_(ctx) {}

  int prepare_and_send_request(int kind, const char* text) override;
  int prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) override;
  int kick() override;
  void set_link_down() override;
  bool count_down_unpaired() override;

 private:
  const RequestContext ctx_;
};

}  // namespace zelto::link
