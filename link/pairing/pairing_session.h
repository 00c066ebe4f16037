#pragma once
// The pairing session: what the pairing of this PC with a phone keeps for the whole run, beside the
// Session of each connection (session.h), which owns what only that session's threads use (its
// events, its threads, the soft device's link to the phone, the phone's keep-alive count). The
// program has one, handed to every session the shell runs; a test makes its own.
//
// Why each part lives here and not in a Session:
// - the discovery and the association run before a Session is made at set-up: the phone's and the
//   PC's addresses (phone_ip, phone_fw_version, pc_ip), the tunnel flag (use_ssh_tunnel) and the
//   TLS attempt's verdict for the next one (fallback_to_ssh);
// - they outlive one session: newXmlFormat (set once, never cleared), unpaired_countdown (set by one
//   session's "UnPaired", counted down by the next one's heartbeats), the announcers' history;
// - the shell reads or writes them between sessions, on its own threads: link_down (the Citrix
//   watcher ends a session with it), vdi_disconnected, pair_error_state, pair_mode, the pairing
//   code, ip_pairing_address and force_stop_retry (the dialogs), the phone's address text and the
//   web server flags (the tray menu and window on the main thread), ssh_process_started (the exit);
// - other threads reach the link itself: ctl_socket is kicked by the program stop, the Citrix
//   watcher, the main window, the dialogs and the network watcher (which reads the adapter
//   record), and a thread a bounded join left behind may still use the control link and TLS link.
//
// Single integers are atomics read and written whole. The texts are copied in and out under the
// lock that guards them, so a reader never sees half of one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/netwatch/network_adapter.h"
#include "link/pairing/announcer_choice.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/session_flags.h"
#include "link/transport/control_link.h"
#include "link/transport/link_state.h"
#include "platform/net/control_socket.h"

namespace zelto::link {

class TlsLink;

class PairingSession {
 public:
  PairingSession();
  ~PairingSession();
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;

  // 1 ends the session's receive loop; cleared just before the worker threads start.
  std::atomic<int> link_down{0};
  // 1: a TCP control link goes through the SSH tunnel; 0: plain TCP. 1 at session start.
  std::atomic<int> use_ssh_tunnel{1};
  // 1: the previous TLS attempt asked for the SSH tunnel next time; while set, TLS is not tried.
  std::atomic<int> fallback_to_ssh{0};
  // The phone's IPv4 address (network order) when the TLS road is taken; 0 otherwise.
  std::atomic<uint32_t> phone_ip{0};
  // The phone's firmware version from the last discovery datagram: major << 16 | minor << 8 | patch.
  std::atomic<uint32_t> phone_fw_version{0};
  // The PC's IPv4 address towards the phone (network order); 0 when unknown. The association
  // hands it to the media streams, whose receive thread binds to it.
  std::atomic<uint32_t> pc_ip{0};
  // 1 on the paths where the phone speaks the newer sign-in help format.
  std::atomic<int> newXmlFormat{0};
  // Holds back the heartbeat's promotion to PAIRED after the phone said "UnPaired".
  std::atomic<int32_t> unpaired_countdown{0};

  // 1 after a Citrix disconnect that ended a paired session; 0 after a connect, at program start
  // and at every session start.
  std::atomic<int> vdi_disconnected{0};
  // Why the last pairing failed (PAIR_ERROR_STATE); read by the retry policy and the main window.
  std::atomic<int> pair_error_state{PAIR_ERR_NONE};

  // What the pairing dialogs hand over besides the pair mode and code: they write these on the main
  // thread before they set the manual-pair event; the session thread reads them after its wait.
  // The phone address typed in the IP pairing dialog, first octet in the first byte (network
  // order); 0 means none, and the session then does not use it.
  std::atomic<uint32_t> ip_pairing_address{0};
  // 1 once the user paired again while a pairing attempt was running; the retry policy stops
  // retrying, and the session end clears it.
  std::atomic<int> force_stop_retry{0};

  // How the program pairs (PAIR_MODE); the shell reads it at start-up and its dialogs change it.
  std::atomic<int> pair_mode{PAIR_MODE_AUTO};
  // The cached pairing code (at most kPairCodeBytes - 1 characters; empty means none).
  std::string pair_code() const;
  void set_pair_code(std::string_view code);

  // The paired phone's address as dotted text (at most kPhoneIpTextBytes - 1 characters).
  std::string phone_ip_text() const;
  void set_phone_ip_text(std::string_view text);

  // Announcers whose attempt failed, and the phone last paired with, across sessions.
  AnnouncerHistory announcers;

  // The control link's socket: the session thread owns it; other threads end a session by kicking it.
  platform::ControlSocket ctl_socket;
  // The session's TLS link on ctl_socket.
  TlsLink& tls_link() { return *tls_link_; }
  // Chooses the session's control link by its kind (LinkKind): from then on every sender and
  // reader goes through that link, until the next choice.
  void choose_link(int kind);
  // The kind chosen last (LINK_NONE before any choice).
  int link_kind() const { return link_kind_.load(); }
  ControlLink& control_link() { return *control_link_.load(std::memory_order_acquire); }
  // Every write of a whole message to the control link and every use of a TLS connection is made
  // while the guard this hands out lives. A reader never holds it while it waits.
  [[nodiscard]] std::unique_lock<std::mutex> lock_ctl_link() { return std::unique_lock<std::mutex>(ctl_link_lock); }

  // 1 while the SSH client process of the tunnel runs.
  std::atomic<int> ssh_process_started{0};

  // What the phone said about its web server, each 0 or 1: the session thread writes them when the
  // phone's settings arrive and clears them at every session start; the tray menu and the window
  // procedure read them on the main thread.
  // 1 once the phone sent its web-server configuration in this session.
  std::atomic<int> web_config_received{0};
  // The web server runs on the phone.
  std::atomic<int> httpd_enabled{0};
  // Its configuration mode is on.
  std::atomic<int> httpd_cfg_enabled{0};
  // It is reached over https.
  std::atomic<int> httpd_cfg_secured{0};

  // The adapter that carries the control link (at most kAdapIdBytes - 1 characters); empty when
  // no link is up. Null clears it.
  void set_adap_id(const char* name);
  std::string get_adap_id() const;

 private:
  mutable std::mutex pair_code_lock;
  char pair_code_[kPairCodeBytes] = {};  // under pair_code_lock
  mutable std::mutex phone_ip_text_lock;
  std::string phone_ip_text_value;  // under phone_ip_text_lock
  std::mutex ctl_link_lock;
  mutable std::mutex adap_id_lock;
  char adap_id[kAdapIdBytes] = {};  // under adap_id_lock
  std::unique_ptr<TlsLink> tls_link_;
  std::atomic<int> link_kind_{LINK_NONE};
  const std::unique_ptr<ControlLink> no_link_;
  const std::unique_ptr<ControlLink> tcp_link_;
  const std::unique_ptr<ControlLink> tls_control_link_;
  std::atomic<ControlLink*> control_link_;
};

// The installed pairing session, or the program's own while none is installed.
PairingSession& pairing_session();
// Makes `s` the pairing session (nullptr: the program's own again); it must outlive its
// installation and every thread that uses it while installed.
void install_pairing_session(PairingSession* s);
PairingSession* installed_pairing_session();

}  // namespace zelto::link
