#pragma once
// The shell's side of the events the session, the soft device and the media threads raise: each
// becomes the tray icon, tooltip and balloon, the box or the message to the main window that the
// user sees for it.
#include "common/shell_events.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

class DesktopEvents final : public ShellEvents {
 public:
  void state_changed(SessionView view) override;
  void pairing_code_needed() override;
  void pairing_failed(int pair_error) override;
  void close_pairing_dialog() override;
  void pairing_completed() override;
  void fatal_error(const char* text, platform::ui::Icon icon) override;
  void audio_warning(AudioWarning warning) override;
};

}  // namespace zelto::shell
