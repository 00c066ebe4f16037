#pragma once
// What the session, the soft device and the media threads tell the user interface. The shell
// implements these events and maps each to its icons, tooltips, balloons, boxes and dialogs; the
// modules below it only say what happened. Like the settings, the program installs its
// implementation before any other thread starts; while none is installed, events go nowhere.
#include <cstdint>

#include "platform/ui/ui.h"

namespace zelto::common {

// What the tray shows of the pairing session.
enum class SessionView {
  kPaired,             // paired, no balloon
  kPairedAnnounced,    // paired, with the "paired" balloon: the UC client sees the device
  kZeltoModeEnded,     // paired again after Zelto mode, with the "deactivated" balloon
  kZeltoMode,          // Zelto mode, with the "activated" balloon
  kUnpaired,           // not paired, with the "unpaired" balloon
  kReconnecting,       // not paired, with the "reconnecting" balloon
  kPairingInProgress,  // not paired, the tooltip says pairing is in progress, no balloon
};

// Re-route mode's audio device troubles, each a warning for the user.
enum class AudioWarning {
  kSpeakerUnavailable,
  kMicUnavailable,
  kSpeakerConfigFailed,
  kNoSpeaker,
  kMicConfigFailed,
  kNoMic,
};

class ShellEvents {
 public:
  virtual ~ShellEvents() = default;

  virtual void state_changed(SessionView view) = 0;
  // Manual pairing has no code to try: ask the user for one.
  virtual void pairing_code_needed() = 0;
  // A manual pairing failed; `pair_error` is the session's PAIR_ERROR_STATE value.
  virtual void pairing_failed(int pair_error) = 0;
  // The phone took the pairing over: an open pairing dialog goes at once.
  virtual void close_pairing_dialog() = 0;
  // The UC client sees the device: the dialog of a manual pairing can go.
  virtual void pairing_completed() = 0;
  // A failure that ends the program (or keeps it from working): the text for the user, as a box
  // with `icon`; returns once the user has seen it.
  virtual void fatal_error(const char* text, platform::ui::Icon icon) = 0;
  virtual void audio_warning(AudioWarning warning) = 0;
};

// The program's implementation, or one that drops every event while none is installed.
ShellEvents& shell_events();
// Makes `events` the program's (nullptr: none); it must outlive its installation.
void install_shell_events(ShellEvents* events);
ShellEvents* installed_shell_events();

}  // namespace zelto::common
