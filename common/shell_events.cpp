/*
 * Sends shell events to the installed implementation. While none is installed, it falls back to
 * NoShell, whose every handler does nothing, so those events are dropped.
 */
#include "common/shell_events.h"

#include "common/installed_instance.h"

namespace zelto::common {

namespace {

class NoShell final : public ShellEvents {
 public:
  void state_changed(SessionView) override {}
  void pairing_code_needed() override {}
  void pairing_failed(int) override {}
  void close_pairing_dialog() override {}
  void pairing_completed() override {}
  void fatal_error(const char*, platform::ui::Icon) override {}
  void audio_warning(AudioWarning) override {}
};

// constinit makes both objects constant-initialized, so shell_events() already works during other
// static initialization.
constinit ProcessLifetime<NoShell> no_shell;
constinit InstalledInstance<ShellEvents> installed{no_shell.value};

}  // namespace

ShellEvents& shell_events() { return installed.get(); }

void install_shell_events(ShellEvents* events) { installed.install(events); }

ShellEvents* installed_shell_events() { return installed.installed(); }

}  // namespace zelto::common
