#include "common/shell_events.h"

#include <atomic>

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
  bool arm_tls_watchdog(uint32_t) override { return true; }
  void disarm_tls_watchdog() override {}
};

NoShell no_shell;
std::atomic<ShellEvents*> installed{nullptr};

}  // namespace

ShellEvents& shell_events() {
  ShellEvents* e = installed.load(std::memory_order_acquire);
  return e != nullptr ? *e : no_shell;
}

void install_shell_events(ShellEvents* events) { installed.store(events, std::memory_order_release); }

ShellEvents* installed_shell_events() { return installed.load(std::memory_order_acquire); }
