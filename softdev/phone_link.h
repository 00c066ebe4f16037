#pragma once
// What the soft device needs of the link to the phone: messages sent by kind number (xml_kinds.h),
// the link dropped so that the session ends, and the heartbeat's hold after the phone unpaired. The
// link implements it and installs it before the session starts the soft device's threads; while
// none is installed, nothing is sent (as before any link exists), a kick finds no link to end and
// no session is there to end or to hold back.
#include "common/xml_escape.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

class PhoneLink {
 public:
  virtual ~PhoneLink() = default;

  // Builds and sends request `kind` on the caller's thread, the whole document at once. `text`
  // (at most 511 bytes are read) is used by kinds 19-22, which escape it, and 25, which inserts it
  // as it is. 0 when sent, or when no link exists yet and nothing is sent; -1 when the send failed.
  virtual int prepare_and_send_request(int kind, const char* text) = 0;
  // Builds and sends response `kind`. `texts` (kind 5 only, else nullptr) are the three sign-in
  // slots: the account SIP URI, the user name and the password, each already escaped
  // (escape_xml_chars). Result as for requests.
  virtual int prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) = 0;
  // Any thread: ends the link's use at once, so that the session thread sees the link go down.
  // 0, or the socket's error number.
  virtual int kick() = 0;
  // Any thread: the session's receive loop ends at its next look (the session's link_down).
  virtual void set_link_down() = 0;
  // The heartbeat: while the hold after the phone's "UnPaired" runs (the session's
  // unpaired_countdown), takes one step off it and answers true, so that this heartbeat promotes
  // nothing; false once it has run out.
  virtual bool count_down_unpaired() = 0;
};

// The installed link, or one that sends nothing while none is installed.
PhoneLink& phone_link();
// Makes `link` the program's (nullptr: none); it must outlive its installation.
void install_phone_link(PhoneLink* link);
PhoneLink* installed_phone_link();

}  // namespace zelto::softdev
