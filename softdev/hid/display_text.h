#pragma once
// Texts the UC client shows on a phone display (caller name and number, call status, the local
// user), which the phone is sent as caller-text requests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "softdev/phone_link.h"

namespace zelto::softdev {

struct HidOutReport;

// The text of the field the UC client selected last, as its text reports bring it. Only the link
// thread uses it, so it has no lock; it is kept for the whole run.
class DisplayText {
 public:
  // Field select report (0x14): a new text for the field starts.
  void select_field(const HidOutReport& report);
  // Text report (0x15): more of the text; the last packet sends it to `phone` in playback mode.
  void take_text(const HidOutReport& report, PhoneLink& phone, bool playback);

 private:
  // At most this many code units of text are kept, so a terminating zero unit always fits.
  static constexpr std::size_t kDisplayTextUnits = 256;

  void append_units(const HidOutReport& report);
  void finish_text(PhoneLink& phone, bool playback);

  bool display_text_pending = false;
  // The request kind of the selected field; 0 when the selected field has none, so a text for it
  // is never sent under the kind of an earlier field.
  int display_field_kind = 0;
  uint8_t display_field = 0;
  std::array<uint16_t, kDisplayTextUnits> display_text_utf16{};
  std::size_t display_text_units = 0;
};

// UTF-16 code units to UTF-8, up to the first zero unit; an unpaired surrogate becomes U+FFFD.
// The result is cut before the first character that would make it longer than `max_bytes`.
std::string utf16_to_utf8(std::span<const uint16_t> units, std::size_t max_bytes);

}  // namespace zelto::softdev
