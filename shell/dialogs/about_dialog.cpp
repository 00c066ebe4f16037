/*
 * Describes the About dialog's resource for a front end and keeps its small state. open clears any
 * earlier end, and press ends the dialog on OK or Cancel, after which is_open is false.
 */
#include "shell/dialogs/about_dialog.h"

namespace zelto::shell {

namespace {

constexpr int kAboutResource = 103;
constexpr int kAboutBitmap = 146;
constexpr int kDialogWidth = 250;
constexpr int kDialogHeight = 85;

constexpr ControlSpec kControls[] = {
    {kAboutVersionText, "Corvala Zelto Vevivuzir Version 4.4.0.0", 7, 27, 236, 12},
    {kAboutFirmwareText, "Nervo Version Supported: 5.8.0 and above", 7, 42, 236, 8},
    {kButtonOk, "OK", 99, 67, 50, 14, ControlKind::Button},
};

constexpr FontSpec kFonts[] = {
    {kAboutVersionText, 20, kFontWeightBold},
    {kAboutFirmwareText, 16, kFontWeightBold},
};

}  // namespace

const DialogSpec kAboutDialogSpec{
    kAboutResource, "About Corvala Zelto Vevivuzir", kDialogWidth, kDialogHeight, kAboutBitmap, kControls, kFonts};

void AboutDialog::open() {
  open_ = true;
  end_code_.reset();
}

std::optional<int> AboutDialog::press(int button) {
  // Presses after the dialog has ended are ignored, so the first end code stands.
  if (!is_open()) return std::nullopt;
  if (button != kButtonOk && button != kButtonCancel) return std::nullopt;
  end_code_ = button;
  return end_code_;
}

}  // namespace zelto::shell
