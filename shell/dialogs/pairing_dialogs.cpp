#include "shell/dialogs/pairing_dialogs.h"

#include "common/installed_instance.h"
#include "shell/dialogs/dialog_common.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace {

ProcessLifetime<PairingDialogs> stand_in;
constinit InstalledInstance<PairingDialogs> installed{stand_in.value};

}  // namespace

void PairingDialogs::close_open_dialog() const {
  if (platform::Hwnd dialog = hPairDlg.load(); dialog != 0) {
    platform::post_message(dialog, platform::kWmDestroy, CLOSE_DLG_CODE, 0);
  }
}

PairingDialogs& pairing_dialogs() { return installed.get(); }

void install_pairing_dialogs(PairingDialogs* dialogs) { installed.install(dialogs); }

PairingDialogs* installed_pairing_dialogs() { return installed.installed(); }

}  // namespace zelto::shell
