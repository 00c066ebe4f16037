#pragma once
// The shell's side of the events the session, the soft device and the media threads raise: each
// becomes the tray icon, tooltip and balloon, the box or the message to the main window that the
// user sees for it.
#include "common/settings.h"
#include "common/shell_events.h"
#include "link/pairing/pairing_session.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/shell_namespace.h"
#include "shell/shell_program.h"
#include "shell/tray.h"

namespace zelto::shell {

class DesktopEvents final : public ShellEvents {
 public:
  // What the events change and read; each must outlive this object and every thread that raises
  // its events.
  DesktopEvents(ShellProgram& shell, Tray& tray, PairingDialogs& dialogs, const PairingSession& pairing,
                const Settings& config)
      : shell_(shell), tray_(tray), dialogs_(dialogs), pairing_(pairing), config_(config) {}

  void state_changed(SessionView view) override;
  void pairing_code_needed() override;
  void pairing_failed(int pair_error) override;
  void close_pairing_dialog() override;
  void pairing_completed() override;
  void fatal_error(const char* text, platform::ui::Icon icon) override;
  void audio_warning(AudioWarning warning) override;

 private:
  ShellProgram& shell_;
  Tray& tray_;
  PairingDialogs& dialogs_;
  const PairingSession& pairing_;
  const Settings& config_;
};

}  // namespace zelto::shell
