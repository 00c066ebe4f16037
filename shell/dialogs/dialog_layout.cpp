/*
 * Turns a DialogSpec into the layout the UI backend draws. Captions and texts are converted from
 * CP-1252 to UTF-8, and control kinds map one to one. OK is the default button, and dialogs marked
 * near_tray get a placement callback that uses positionDialog.
 */
#include "shell/dialogs/dialog_layout.h"

#include "shell/dialogs/dialog_position.h"
#include "shell/ui_text.h"

namespace zelto::shell {

namespace {

using platform::ui::DialogControl;

constexpr int kRedShift = 16;
constexpr int kGreenShift = 8;

DialogControl::Kind kind_of(ControlKind kind) {
  switch (kind) {
    case ControlKind::Text:
      return DialogControl::Kind::Label;
    case ControlKind::Edit:
      return DialogControl::Kind::Edit;
    case ControlKind::Address:
      return DialogControl::Kind::Address;
    case ControlKind::CheckBox:
      return DialogControl::Kind::Check;
    case ControlKind::Button:
      return DialogControl::Kind::Button;
  }
  // Reached only by a value outside the enum, which then draws as a label.
  return DialogControl::Kind::Label;
}

// Packs the colour as 0xRRGGBB; for example the pairing-hint grey {120, 120, 120} becomes
// 0x787878.
uint32_t rgb(const Rgb& colour) {
  return (uint32_t{colour.r} << kRedShift) | (uint32_t{colour.g} << kGreenShift) | colour.b;
}

// Adapts positionDialog to the backend's rectangle type, so it can serve as layout.place.
std::pair<int32_t, int32_t> near_tray(const platform::ui::ScreenRect& dialog, const platform::ui::ScreenRect& desktop) {
  const DialogPoint at = positionDialog(DialogRect{dialog.left, dialog.top, dialog.right, dialog.bottom},
                                        DialogRect{desktop.left, desktop.top, desktop.right, desktop.bottom});
  return {at.x, at.y};
}

}  // namespace

platform::ui::DialogLayout dialog_layout(const DialogSpec& spec) {
  platform::ui::DialogLayout layout;
  layout.caption = cp1252_to_utf8(spec.caption);
  layout.width = spec.width;
  layout.height = spec.height;
  layout.font_points = kDialogFontPoints;
  layout.taskbar_button = spec.taskbar_button;
  layout.default_button = kButtonOk;
  if (spec.near_tray) layout.place = near_tray;
  for (const ControlSpec& c : spec.controls) {
    DialogControl control;
    control.kind = kind_of(c.kind);
    control.id = c.id;
    control.text = cp1252_to_utf8(c.text);
    control.x = c.x;
    control.y = c.y;
    control.width = c.width;
    control.height = c.height;
    control.max_length = c.limit;
    // Only static texts get a colour, and a null colour means the default black.
    if (c.kind == ControlKind::Text) control.colour = rgb(c.colour != nullptr ? *c.colour : kStaticTextColour);
    // Every font row naming this control is applied in order, so a later row would win; a control
    // with no row keeps font_px and font_weight as DialogControl starts them.
    for (const FontSpec& font : spec.fonts) {
      if (font.control != c.id) continue;
      control.font_px = font.height_px;
      control.font_weight = font.weight;
    }
    layout.controls.push_back(std::move(control));
  }
  return layout;
}

}  // namespace zelto::shell
