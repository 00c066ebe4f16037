/*
 * Holds the pairing-code dialog's state for a front end that feeds it events and draws what it
 * reads back. open resets the state, seeds the field from the session's code and applies the
 * session's pair mode. text_changed trims the field, and take_length keeps the Pair button in step
 * with the field's length. press and destroyed end the dialog; Pair writes the chosen mode and
 * code, kicks the control socket and sets the manual-pair event last. While the dialog is open,
 * its window sits in the shared hPairDlg so other threads can post a close, and end clears it.
 */
#include "shell/dialogs/pair_code_dialog.h"

#include <algorithm>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/transport/ssh_host_keys.h"
#include "platform/os/win_types.h"
#include "shell/config.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/shell_namespace.h"
#include "softdev/soft_device.h"

namespace zelto::shell {

namespace {

constexpr int kPairCodeResource = 138;
constexpr int kPairBitmap = 142;
constexpr int kDialogWidth = 250;
constexpr int kDialogHeight = 85;

constexpr ControlSpec kControls[] = {
    {kPairCodeTitle, "Enter the Pairing Code", 52, 10, 119, 12},
    {kPairCodeEdit, "", 73, 24, 73, 15, ControlKind::Edit, nullptr, kPairCodeLength},
    {kPairCodeAutoMode, "Auto Mode", 156, 30, 49, 10, ControlKind::CheckBox},
    {kPairCodeHint, "To obtain the pairing code, Select 'Settings > Features > Zelto PC Pairing' on your phone.", 4, 43,
     245, 21, ControlKind::Text, &kPairHintColour},
    {kButtonOk, "Pair", 73, 67, 50, 14, ControlKind::Button},
    {kButtonCancel, "Cancel", 130, 67, 50, 14, ControlKind::Button},
};

constexpr FontSpec kFonts[] = {
    {kPairCodeTitle, 18, kFontWeightBold},
    {kPairCodeEdit, 22, kFontWeightNormal},
    {kPairCodeAutoMode, 16, kFontWeightNormal},
};

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 character.
std::string_view limit_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Text within the limit comes back whole. Otherwise text[limit] exists, so the loop may read it
  // and steps back while that byte continues a character. With limit 8 and a two-byte character at
  // bytes 7 and 8, n becomes 7 and a 7-byte prefix is returned.
  std::size_t n = limit;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (n > 0 && continuation(text[n])) --n;
  return text.substr(0, n);
}

// A new manual pairing trusts the phone's SSH host key afresh.
void forget_ssh_pin_for_code(const std::string& code) {
  uint32_t addr_be = 0;
  // Only a code that decode_passcode answers with 1 yields an address; any other code leaves the
  // stored host keys untouched.
  if (decode_passcode(code.c_str(), &addr_be) != 1) return;
  // The four bytes are read in memory order and joined as dotted decimal text, each from 0 to 255.
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_be);
  ssh_forget_host_key(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                      std::to_string(b[3]));
}

}  // namespace

const DialogSpec kPairCodeDialogSpec{
    kPairCodeResource,       "Corvala Zelto Vevivuzir", kDialogWidth, kDialogHeight, kPairBitmap, kControls, kFonts,
    /*taskbar_button=*/true, /*near_tray=*/true};

void PairCodeDialog::open(platform::Hwnd self) {
  // end_code_ is cleared next because is_open() is false while it holds a value. text_changed
  // below also needs open_ and edit_enabled_ to be set first.
  open_ = true;
  end_code_.reset();
  ctx_.dialogs.hPairDlg.store(self);
  text_.clear();
  pair_code_len_ = 0;
  edit_enabled_ = true;
  pair_enabled_ = false;
  // Putting the code into the field notifies the field, so a cached full code enables Pair at once.
  std::string code = ctx_.pairing.pair_code();
  if (!code.empty()) text_changed(code);
  // Auto mode is applied after the field is filled, so the code still shows; it disables the field
  // and enables Pair whatever the code's length.
  if (ctx_.pairing.pair_mode.load() == PAIR_MODE_AUTO) {
    auto_checked_ = true;
    edit_enabled_ = false;
    pair_enabled_ = true;
  } else {
    auto_checked_ = false;
  }
}

void PairCodeDialog::take_length() {
  // A text of 8 bytes enables Pair; a text of 7 or fewer bytes leaves it disabled.
  pair_code_len_ = text_.size();
  pair_enabled_ = pair_code_len_ == kPairCodeLength;
}

const std::string& PairCodeDialog::text_changed(std::string_view text) {
  // Ignored input returns the unchanged text, so the front end redraws what the field still holds.
  if (!is_open() || !edit_enabled_) return text_;
  // A pasted 10-byte ASCII string keeps its first 8 bytes.
  text_ = limit_text(text, kPairCodeLength);
  take_length();
  return text_;
}

void PairCodeDialog::auto_mode_toggled(bool checked) {
  if (!is_open()) return;
  auto_checked_ = checked;
  if (checked) {
    edit_enabled_ = false;
    pair_enabled_ = true;
  } else {
    // Clearing Auto takes the length of the text kept while the field was disabled, so Pair
    // follows that text again.
    edit_enabled_ = true;
    take_length();
  }
}

void PairCodeDialog::end(int code) {
  // Once hPairDlg is 0, close_open_dialog posts nothing to this window.
  end_code_ = code;
  ctx_.dialogs.hPairDlg.store(0);
}

std::optional<int> PairCodeDialog::pair() {
  platform::Event manual_pair = open_manual_pair_event(ctx_.run.program, "PairCode", __LINE__);
  // Auto mode ignores the field: the stored code is cleared, and this branch always ends the
  // dialog.
  if (auto_checked_) {
    ctx_.pairing.pair_mode.store(PAIR_MODE_AUTO);
    clearConfigPairCode(ctx_.pairing);  // also empties the code in memory
    setConfigPairMode(ctx_.pairing);
    end(kDialogEndOk);
  } else {
    std::string code(text_.substr(0, std::min(pair_code_len_, kPairCodeLength)));
    if (code.empty()) {
      // An empty field is no failure of the system: the error number is 0.
      log_err("PairCode", __LINE__, "Failed reading Passcode (%d)\n", static_cast<int>(platform::kErrorSuccess));
      // Returning nothing leaves the dialog open and skips the kick and the event below.
      return std::nullopt;
    }
    ctx_.pairing.set_pair_code(code);
    // The code reaches the per-user store only when PASSCODE_CACHE_EN is set.
    if (ctx_.run.settings.PASSCODE_CACHE_EN != 0) setConfigPairCode(code.c_str());
    forget_ssh_pin_for_code(code);
    end(kDialogEndOk);
    ctx_.pairing.pair_mode.store(PAIR_MODE_MANUAL);
    setConfigPairMode(ctx_.pairing);
  }
  // The session's current wait (datagram, handshake, phone message) ends with the kick.
  int err = ctx_.pairing.ctl_socket.kick();
  if (err != 0) log_err("PairCode", __LINE__, "Error %d\n", err);
  // force_stop_retry is raised only while the device state reads PAIRING_IN_PROGRESS.
  if (ctx_.device.Soft_device_state.load() == PAIRING_IN_PROGRESS) ctx_.pairing.force_stop_retry.store(1);
  // Set last: the session reads the values above once it is released.
  if (manual_pair) manual_pair->set();
  // Both branches that get here have called end, so this holds kDialogEndOk.
  return end_code_;
}

std::optional<int> PairCodeDialog::press(int button) {
  if (!is_open()) return std::nullopt;
  if (button == kButtonOk) return pair();
  if (button == kButtonCancel) {
    end(kDialogEndCancel);
    return end_code_;
  }
  // Any other id leaves the dialog as it is.
  return std::nullopt;
}

std::optional<int> PairCodeDialog::destroyed(uintptr_t wparam) {
  // Only CLOSE_DLG_CODE counts, and only while the dialog is open; a second close after the dialog
  // has ended returns nothing.
  if (!is_open() || wparam != CLOSE_DLG_CODE) return std::nullopt;
  end(kDialogEndClosed);
  return end_code_;
}

}  // namespace zelto::shell
