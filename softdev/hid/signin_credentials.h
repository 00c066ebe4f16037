#pragma once
// The UC client's sign-in help: the account's SIP URI, the user name and the password arrive as
// three items, each in one vendor message that may span several reports, and go to the phone
// together as one SignInHelp response. None of their bytes ever reaches the log, and the slots are
// wiped once the response is out (and when the device holding them goes).
#include <cstddef>
#include <cstdint>

#include "common/xml_escape.h"
#include "softdev/phone_link.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

struct HidOutReport;

// Only the link thread uses it, so it has no lock. It is kept for the whole run: a new session
// goes on with the item the last one left half filled.
class SigninCredentials {
 public:
  SigninCredentials() = default;
  SigninCredentials(const SigninCredentials&) = delete;
  SigninCredentials& operator=(const SigninCredentials&) = delete;
  ~SigninCredentials();

  // One chunk of the item being filled. Once the third item is complete the three go to `phone`
  // and are wiped; returns true then.
  bool take_chunk(const HidOutReport& report, PhoneLink& phone);

 private:
  enum SigninItem : uint16_t { SIGNIN_SIP_URI = 0, SIGNIN_USER_NAME = 1, SIGNIN_PASSWORD = 2, SIGNIN_ITEMS = 3 };

  char* current_slot() { return signin_credentials[signin_slot_index]; }
  void append(const HidOutReport& report, std::size_t offset, std::size_t len);
  void finish_item(std::size_t length);
  void send_signin_help(PhoneLink& phone);

  char signin_credentials[SIGNIN_ITEMS][kXmlTextSlotBytes]{};
  uint16_t signin_slot_index = SIGNIN_SIP_URI;
  uint16_t signin_item_length = 0;  // announced by the item's first chunk
  uint16_t signin_item_filled = 0;  // bytes of the item stored so far (never beyond the slot's text)
};

}  // namespace zelto::softdev
