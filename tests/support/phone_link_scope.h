#pragma once
// The session's control link as the soft device's link to the phone for one test, over the
// program, settings, pairing session and soft device installed when each message goes out.
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "link/xml/control_phone_link.h"
#include "link/xml/xml_requests.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "tests/support/installed_scope.h"

class InstalledControlPhoneLink final : public zelto::softdev::PhoneLink {
 public:
  int prepare_and_send_request(int kind, const char* text) override {
    return now().prepare_and_send_request(kind, text);
  }
  int prepare_and_send_response(int kind, const char (*texts)[zelto::common::kXmlTextSlotBytes]) override {
    return now().prepare_and_send_response(kind, texts);
  }
  int kick() override { return now().kick(); }
  void set_link_down() override { now().set_link_down(); }
  bool count_down_unpaired() override { return now().count_down_unpaired(); }

 private:
  static zelto::link::ControlPhoneLink now() {
    return zelto::link::ControlPhoneLink(
        zelto::link::RequestContext{zelto::common::Run{zelto::common::program(), zelto::common::settings()},
                                    zelto::link::pairing_session(), zelto::softdev::soft_device()});
  }
};

using ControlPhoneLinkScope = InstalledScope<InstalledControlPhoneLink, zelto::softdev::PhoneLink,
                                             zelto::softdev::installed_phone_link, zelto::softdev::install_phone_link>;
