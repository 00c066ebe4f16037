#pragma once
// The pairing-code dialog: the user types the 8-character code the phone shows, or chooses
// automatic pairing. Pair hands the choice to the session (pair mode and code, the per-user store,
// force_stop_retry, a kicked control link and the manual-pair event); the dialog itself never
// checks the code's characters, the session decodes it.
//
// A front end feeds the events (open, text changed, check box toggled, button pressed, close from
// outside) and draws the state it reads back. Everything runs on the main thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dialogs/dialog_common.h"
#include "shell/shell_context.h"

namespace zelto::shell {

enum PairCodeControl : int {
  kPairCodeEdit = 1000,
  kPairCodeTitle = 1001,
  kPairCodeHint = 1002,
  kPairCodeAutoMode = 1012,
};

// Resource 138, with a taskbar button; the Pair button is disabled at creation.
extern const DialogSpec kPairCodeDialogSpec;

// The field refuses more than this many bytes; Pair needs exactly this many.
inline constexpr std::size_t kPairCodeLength = 8;

class PairCodeDialog {
 public:
  // The dialog hands the user's choice to `ctx`'s pairing session and settings; `ctx` outlives it.
  explicit PairCodeDialog(const ShellContext& ctx) : ctx_(ctx) {}

  // The dialog opens as window `self`: it becomes the open pairing dialog, the field shows the code in memory
  // (the cached one, when caching is on), and "Auto Mode" follows the pair mode.
  void open(platform::Hwnd self);
  // The user changed the field. The field holds at most 8 bytes (never a split UTF-8 character);
  // returns the text it now holds. A disabled field takes no input: the text stays.
  const std::string& text_changed(std::string_view text);
  // The user clicked "Auto Mode"; `checked` is its new state.
  void auto_mode_toggled(bool checked);
  // A push button: Pair (1) or Cancel (2). Returns the end code when the dialog ended; nothing
  // when it stays open (a Pair without a readable code) or the id is not a button of the dialog.
  // A front end does not deliver clicks of a disabled Pair button.
  std::optional<int> press(int button);
  // A WM_DESTROY posted to the dialog with `wparam`: CLOSE_DLG_CODE, from the main window or the
  // session, ends it with 3; any other wparam is not a close and leaves it open (nothing returned).
  std::optional<int> destroyed(uintptr_t wparam);

  const std::string& text() const { return text_; }
  bool auto_mode_checked() const { return auto_checked_; }
  bool edit_enabled() const { return edit_enabled_; }
  bool pair_enabled() const { return pair_enabled_; }
  // Length of the field's text as last taken (on a field notification or when Auto is cleared).
  std::size_t pair_code_len() const { return pair_code_len_; }
  bool is_open() const { return open_ && !end_code_; }
  std::optional<int> end_code() const { return end_code_; }

 private:
  void end(int code);
  void take_length();
  std::optional<int> pair();

  const ShellContext& ctx_;
  bool open_ = false;
  std::string text_;
  std::size_t pair_code_len_ = 0;
  bool auto_checked_ = false;
  bool edit_enabled_ = true;
  bool pair_enabled_ = false;
  std::optional<int> end_code_;
};

}  // namespace zelto::shell
