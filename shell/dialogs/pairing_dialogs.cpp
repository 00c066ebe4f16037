/*
 * Lets any thread ask the open pairing dialog to close by posting it WM_DESTROY with
 * CLOSE_DLG_CODE.
 */
#include "shell/dialogs/pairing_dialogs.h"

#include "shell/dialogs/dialog_common.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

void PairingDialogs::close_open_dialog() const {
  if (platform::Hwnd dialog = hPairDlg.load(); dialog != 0) {
    platform::post_message(dialog, platform::kWmDestroy, CLOSE_DLG_CODE, 0);
  }
}

}  // namespace zelto::shell
