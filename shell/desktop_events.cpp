/*
 * Turns the events raised by the session, the soft device and the media threads into what the user
 * sees. A session view picks its tray icon, tooltip and balloon from one table, and an audio
 * warning picks a main-window message from another. The pairing events post messages to the main
 * window or call the pairing dialogs directly. fatal_error alone hands its text straight to
 * show_error_box.
 */
#include "shell/desktop_events.h"

#include "link/pairing/pair_mode.h"
#include "platform/ui/message_queue.h"
#include "shell/menu_ids.h"
#include "shell/message_boxes.h"
#include "shell/shell_namespace.h"
#include "shell/tray_texts.h"

namespace zelto::shell {

namespace {

// One row per session view; a view with no row leaves the tray as it is.
struct TrayView {
  SessionView view;
  int icon;
  const char* tip;
  const char* balloon;
};
constexpr TrayView kTrayViews[] = {
    {SessionView::kPaired, IDI_TRAY_PAIRED, kTipPaired, kBalloonNone},
    {SessionView::kPairedAnnounced, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired},
    {SessionView::kZeltoModeEnded, IDI_TRAY_PAIRED, kTipPaired, kBalloonDeactivated},
    {SessionView::kZeltoMode, IDI_TRAY_ZELTO_MODE, kTipZeltoMode, kBalloonActivated},
    {SessionView::kUnpaired, IDI_TRAY_NOT_PAIRED, kTipNotPaired, kBalloonUnpaired},
    {SessionView::kReconnecting, IDI_TRAY_NOT_PAIRED, kTipNotPaired, kBalloonReconnecting},
    {SessionView::kPairingInProgress, IDI_TRAY_NOT_PAIRED, kTipPairingInProgress, kBalloonNone},
};

// The main window shows the warning boxes on its own thread, so a media thread never blocks on one.
struct WarningMessage {
  AudioWarning warning;
  uint32_t message;
};
constexpr WarningMessage kWarningMessages[] = {
    {AudioWarning::kSpeakerUnavailable, IDM_SPEAKER_UNAVAILABLE},
    {AudioWarning::kMicUnavailable, IDM_MIC_UNAVAILABLE},
    {AudioWarning::kSpeakerConfigFailed, IDM_SPEAKER_CONFIG_FAILED},
    {AudioWarning::kNoSpeaker, IDM_NO_SPEAKER},
    {AudioWarning::kMicConfigFailed, IDM_MIC_CONFIG_FAILED},
    {AudioWarning::kNoMic, IDM_NO_MIC},
};

}  // namespace

void DesktopEvents::state_changed(SessionView view) {
  for (const TrayView& v : kTrayViews) {
    // The loop does not stop at a match, so it relies on each view appearing once in kTrayViews,
    // which it does.
    if (v.view == view) update_tray(tray_, config_, v.icon, v.tip, v.balloon);
  }
}

void DesktopEvents::pairing_code_needed() {
  // Posts a command with the IDM_TRAY_PAIR id, so the main window handles the request on its own
  // thread as it handles that menu id.
  platform::post_message(shell_.hMainWnd.load(), platform::kWmCommand, IDM_TRAY_PAIR, 0);
}

void DesktopEvents::pairing_failed(int pair_error) {
  // The pairing error number travels in wParam and is read back by the main window on its thread.
  platform::post_message(shell_.hMainWnd.load(), IDM_PAIR_ERROR_DLG, static_cast<uintptr_t>(pair_error), 0);
}

void DesktopEvents::close_pairing_dialog() { dialogs_.close_open_dialog(); }

void DesktopEvents::pairing_completed() {
  // Nothing is posted in any pair mode other than manual, or when no pairing dialog is open
  // (handle 0).
  if (pairing_.pair_mode.load() == PAIR_MODE_MANUAL && dialogs_.hPairDlg.load() != 0)
    platform::post_message(shell_.hMainWnd.load(), IDM_CLOSE_PAIR_DLG, 0, 0);
}

void DesktopEvents::fatal_error(const char* text, platform::ui::Icon icon) { show_error_box(config_, text, icon); }

void DesktopEvents::audio_warning(AudioWarning warning) {
  // A warning without a row in kWarningMessages posts nothing.
  for (const WarningMessage& w : kWarningMessages) {
    if (w.warning == warning) platform::post_message(shell_.hMainWnd.load(), w.message, 0, 0);
  }
}

}  // namespace zelto::shell
