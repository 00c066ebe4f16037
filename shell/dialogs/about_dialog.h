#pragma once
// The About dialog: product name and version, and the oldest phone firmware supported.
#include <optional>

#include "shell/dialogs/dialog_common.h"

namespace zelto::shell {

enum AboutControl : int {
  kAboutVersionText = 1006,
  kAboutFirmwareText = 1007,
};

// Resource 103, centred on the screen.
extern const DialogSpec kAboutDialogSpec;

class AboutDialog {
 public:
  // The front end shows the dialog; nothing else happens when it opens.
  void open();
  // OK ends with 1, Cancel (the Escape key) with 2; any other id is not handled.
  std::optional<int> press(int button);

  bool is_open() const { return open_ && !end_code_; }
  std::optional<int> end_code() const { return end_code_; }

 private:
  bool open_ = false;
  std::optional<int> end_code_;
};

}  // namespace zelto::shell
