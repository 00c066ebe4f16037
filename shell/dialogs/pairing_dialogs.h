#pragma once
// What the pairing dialogs keep beyond one opening: which of them is open (code or IP; the
// session and link threads read it to close it) and the IP address last entered in this run.
// Norvex's wiring makes its one object at start and hands it down; a test makes its own.
#include <atomic>
#include <cstdint>

#include "platform/ui/message_queue.h"

namespace zelto::shell {

struct PairingDialogs {
  // The open pairing dialog's window, 0 when none is open.
  std::atomic<platform::Hwnd> hPairDlg{0};
  // The octets last entered (all 0 at start), packed first octet in the top byte (pack_ip_octets).
  // Kept for the next opening; nothing stores it.
  std::atomic<uint32_t> last_ip_octets{0};

  // Posts the close from outside (WM_DESTROY with CLOSE_DLG_CODE) to the open pairing dialog; a
  // post to a dialog that has just ended is lost without harm. Any thread.
  void close_open_dialog() const;
};

}  // namespace zelto::shell
