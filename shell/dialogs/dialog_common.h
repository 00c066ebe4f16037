#pragma once
// What the three dialog models share: end codes, the open pairing dialog's handle, the resource
// description a front end lays the dialogs out from, and the manual-pair event.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/program.h"
#include "platform/os/event.h"

namespace zelto::shell {

// How a dialog ends: the id of the button that ended it, or the close from outside.
enum DialogEnd : int {
  kDialogEndOk = 1,      // OK / Pair (IDOK)
  kDialogEndCancel = 2,  // Cancel or Escape (IDCANCEL)
  kDialogEndClosed = 3,  // closed by the main window or the session
};
// wParam of the WM_DESTROY that the main window and the session post to an open pairing dialog.
inline constexpr uintptr_t CLOSE_DLG_CODE = kDialogEndClosed;

// Button ids of the dialogs' push buttons.
enum DialogButton : int { kButtonOk = kDialogEndOk, kButtonCancel = kDialogEndCancel };

// Static texts are black on the dialog's bitmap; the pairing hint is grey.
struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kStaticTextColour{0, 0, 0};
inline constexpr Rgb kPairHintColour{120, 120, 120};

enum class ControlKind { Text, Edit, Address, CheckBox, Button };

// Layout in dialog units, for a front end.
struct ControlSpec {
  int id;
  const char* text;  // caption or initial text; empty for an edit or address field
  int x, y, width, height;
  ControlKind kind = ControlKind::Text;
  const Rgb* colour = nullptr;  // a static text's colour when not kStaticTextColour
  std::size_t limit = 0;        // an edit field's bytes, an address part's digits
};
// Font a dialog sets on one of its controls when it opens: the system's default face.
struct FontSpec {
  int control;
  int height_px;
  int weight;
};
struct DialogSpec {
  int resource;
  const char* caption;
  int width, height;
  int background_bitmap;
  std::span<const ControlSpec> controls;
  std::span<const FontSpec> fonts;
  bool taskbar_button = false;
  bool near_tray = false;  // placed by positionDialog; centred on the screen otherwise
};
inline constexpr const char* kDialogFontFace = "MS Shell Dlg";
inline constexpr int kDialogFontPoints = 10;
inline constexpr int kFontWeightNormal = 400;
inline constexpr int kFontWeightBold = 700;

// Opens (or creates) "Local\CORVALA_ZELTO_MANUAL_PAIR_EVENT" among `program`'s names, auto-reset.
// When no handle can be had, writes the error line under `function` and returns null; the caller
// goes on without the event.
platform::Event open_manual_pair_event(common::Program& program, const char* function, int line);

}  // namespace zelto::shell
