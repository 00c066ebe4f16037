#pragma once
// The IP pairing dialog, used instead of the pairing-code dialog when IP_PAIRING_EN is set: the
// user types the phone's IPv4 address. Pair hands the address to the session (ip_pairing_address
// and the manual-pair event); the pair mode and the control link stay as they are, and the address
// is not checked here (the session ignores 0).
//
// A front end feeds the events (open, field changed, button pressed, close from outside) and draws
// the state it reads back. Everything runs on the main thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dialogs/dialog_common.h"
#include "shell/shell_context.h"

namespace zelto::shell {

enum IpPairControl : int {
  kIpPairAddress = 1010,
  kIpPairTitle = 1011,
};

// Resource 148, with a taskbar button.
extern const DialogSpec kIpPairDialogSpec;

using IpOctets = std::array<uint8_t, 4>;

// The octets packed first octet in the top byte, as the address control reports them.
uint32_t pack_ip_octets(const IpOctets& octets);
IpOctets unpack_ip_octets(uint32_t packed);
// The address in network byte order: the first octet in the first byte in memory.
uint32_t ip_octets_network_order(const IpOctets& octets);

class IpPairDialog {
 public:
  // The dialog hands the address to `ctx`'s pairing session; `ctx` outlives it.
  explicit IpPairDialog(const ShellContext& ctx) : ctx_(ctx) {}

  static constexpr std::size_t kFields = 4;
  // Digits a field holds at most; a larger number becomes the largest octet, as the control does.
  static constexpr std::size_t kFieldDigits = 3;

  // The dialog opens as window `self`: it becomes the open pairing dialog and the fields show the
  // last address entered (pairing_dialogs.h).
  void open(platform::Hwnd self);
  // The user changed field `index` (0 = first octet). Empty is allowed (blank, read as 0); only
  // digits are taken, at most three, and a value above 255 shows as 255. Returns whether the text
  // was taken; a refused text leaves the field as it was.
  bool field_changed(std::size_t index, std::string_view text);
  // Pair (1) or Cancel (2): returns the end code, nothing for any other id.
  std::optional<int> press(int button);
  // A WM_DESTROY posted to the dialog with `wparam`: CLOSE_DLG_CODE, from the main window or the
  // session, ends it with 3; any other wparam is not a close and leaves it open (nothing returned).
  std::optional<int> destroyed(uintptr_t wparam);

  // The field's text: "" when blank.
  const std::string& field(std::size_t index) const { return fields_.at(index); }
  // The address as the control reads it, blank fields as 0.
  IpOctets octets() const;
  bool is_open() const { return open_ && !end_code_; }
  std::optional<int> end_code() const { return end_code_; }

 private:
  void end(int code);

  const ShellContext& ctx_;
  bool open_ = false;
  std::array<std::string, kFields> fields_;
  std::optional<int> end_code_;
};

}  // namespace zelto::shell
