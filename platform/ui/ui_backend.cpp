/*
 * Decides once per process whether a desktop backend or the headless path serves the UI. The
 * desktop library stores its factory through register_desktop_backend, and ZELTO_UI or
 * ask_for_headless can veto it. desktop_backend runs choose under a once flag on its first call
 * and caches the result, so later registrations or requests change nothing.
 */
#include "platform/ui/ui_backend.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::ui {

DesktopBackend::~DesktopBackend() = default;
DialogView::~DialogView() = default;

namespace {

constexpr std::string_view kHeadlessName = "headless";

// Stays null unless the desktop library registered; choose reads it only at the first
// desktop_backend call.
std::atomic<DesktopFactory> registered_factory{nullptr};
std::atomic<bool> headless_asked{false};
// Set once the choice is stored, so that a late ask_for_headless is traced as ignored.
std::atomic<bool> choice_made{false};

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

struct Choice {
  DesktopBackend* backend = nullptr;
  const char* reason = "";
  bool tried = false;  // a display was there
};

Choice choose() {
  const DesktopFactory factory = registered_factory.load();
  if (factory == nullptr) return {nullptr, "not built in"};
  const bool display = env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
  if (const char* asked = std::getenv("ZELTO_UI"); asked != nullptr && asked == kHeadlessName) {
    return {nullptr, "asked for", display};
  }
  if (headless_asked.load()) return {nullptr, "asked for by the settings", display};
  if (!display) return {nullptr, "no display"};
  // On Linux the main thread's id equals the process id, so a first call from any other thread
  // settles on headless for good.
  if (gettid() != getpid()) return {nullptr, "first use off the main thread", true};
  DesktopBackend* backend = factory();
  if (backend == nullptr) return {nullptr, "toolkit refused the display", true};
  return {backend, "display", true};
}

}  // namespace

void register_desktop_backend(DesktopFactory factory) { registered_factory.store(factory); }

void ask_for_headless() {
  headless_asked.store(true);
  if (choice_made.load()) trace("ui_backend_request_late", {{"name", std::string(kHeadlessName)}});
}

DesktopBackend* desktop_backend() {
  static std::once_flag once;
  static DesktopBackend* chosen = nullptr;
  std::call_once(once, [] {
    const Choice choice = choose();
    chosen = choice.backend;
    choice_made.store(true);
    // Only a choice that a display made is worth a line; the headless traces stay as they were.
    if (choice.tried) {
      trace("ui_backend",
            {{"name", chosen != nullptr ? "desktop" : std::string(kHeadlessName)}, {"reason", choice.reason}});
    }
  });
  return chosen;
}

}  // namespace platform::ui
