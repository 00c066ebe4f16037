#include "link/pairing/discovery_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/program.h"
#include "common/settings.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "link/link_namespace.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/announcement.h"
#include "link/pairing/announcer_choice.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/pairing/session_flags.h"
#include "link/pairing/session_inputs.h"
#include "link/transport/link_state.h"
#include "link/transport/ssh_client.h"
#include "media/media_streams.h"
#include "platform/net/udp_listen.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "softdev/soft_device.h"

using platform::Event;

namespace zelto::link {

namespace {

constexpr const char* kFn = "discovery_server";
constexpr uint32_t kEndpointWaitMs = 1000;
constexpr uint32_t kNetworkRetryWaitMs = 20000;
constexpr const char* kUdpFailedText =
    "UDP Connection failed. Please contact your Network Administrator. Application will now exit.";
constexpr const char* kOldFirmwareText =
    "Please Update the load on Tavix to use Zelto Playback Feature. Or else run the application in Audio Re-route "
    "mode";

// Where the phone is and how to reach it, as the session finds out.
struct Target {
  uint32_t addr_be = 0;
  uint16_t port_be = 0;
  uint8_t protocol = 0;
};

std::string dotted(uint32_t addr_be) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_be);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

uint16_t to_be16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

void reset_session_values(const SessionInputs& in) {
  SoftDevice& sd = in.device;
  in.pairing.phone_ip.store(0);
  sd.reconnecting.store(0);
  sd.Soft_device_state.store(WAITING_FOR_CONNECTION);
  in.pairing.use_ssh_tunnel.store(1);
  in.run.program.unpair_requested.store(0);
  in.pairing.vdi_disconnected.store(0);
  in.pairing.web_config_received.store(0);
  in.pairing.httpd_enabled.store(0);
  in.pairing.httpd_cfg_enabled.store(0);
  in.pairing.httpd_cfg_secured.store(0);
  sd.hid_requests.reset_gruu_handover();
}

// Waits until no emulated audio endpoint is left and the PC is not suspending.
void wait_until_phone_can_be_accepted(const SessionInputs& in) {
  while (in.streams.phone_endpoint_present.load() != 0 || in.run.program.suspend_state.load() != 0) {
    log_msg(ZELTO_DBG_WRN, "Do not accept connection from IPP: \n");
    if (in.run.program.suspend_state.load() != 0) log_msg(ZELTO_DBG_WRN, "Going to Hibernate/Sleep\n");
    if (in.streams.phone_endpoint_present.load() != 0)
      log_msg(ZELTO_DBG_WRN, "Soft device is not removed completely\n");
    if (in.run.program.pause(kEndpointWaitMs)) return;
  }
}

// Waits until a datagram is there, the socket was kicked or the program stops, or at most
// `limit_ms` of program time (kInfinite: no limit). A stop that came before the socket existed
// could not kick it: the program's stopping event is in the wait too. False when the time ran out.
bool wait_for_datagram(const SessionInputs& in, platform::Dword limit_ms) {
  platform::ControlSocket& sock = in.pairing.ctl_socket;
  const Event& stopping = in.run.program.app_stopping_event();
  const uint64_t start = platform::tick_ms();
  while (in.run.program.app_running.load() != 0 && !sock.kicked()) {
    platform::Dword wait_ms = kEndpointWaitMs;
    if (limit_ms != platform::kInfinite) {
      const uint64_t spent = platform::tick_ms() - start;
      if (spent >= limit_ms) return false;
      wait_ms = static_cast<platform::Dword>(std::min<uint64_t>(wait_ms, limit_ms - spent));
    }
    if (!stopping) {
      if (sock.wait_readable(wait_ms)) return true;
    } else if (sock.wait_readable_or(*stopping, wait_ms) != platform::kWaitTimeout) {
      return true;
    }
  }
  return true;
}

// Waits for the user's next pairing (the manual-pair event) or for the program's end, whichever
// comes first; a program that is ending has no user to wait for. True when the event came.
bool wait_for_user(const Program& program, const Event& manual_pair, platform::Dword timeout_ms) {
  platform::Waitable* waits[] = {manual_pair.get(), program.app_stopping_event().get()};
  return platform::wait_any(waits, timeout_ms) == platform::kWaitObject0;
}

enum class Found { Phone, Exit, EndHandling };

constexpr uint64_t kMsPerSecond = 1000;

// The announcement a session chose, with its sender and the datagram's length.
struct Heard {
  Announcement announcement;
  uint32_t sender_be = 0;
  long length = 0;
};

// Takes announcements until one is chosen: the first trustworthy one of an announcer not held
// back, unless the phone last paired with announces soon after. False when the session is to
// end (the program stops, the socket was kicked or failed); the socket is then closed.
bool choose_announcer(const SessionInputs& in, Heard& heard) {
  // Datagrams that are not a phone's announcement come from anyone on the segment, as fast as
  // they like: their lines are throttled, and the wait is announced once, not after each of them.
  ThrottledLine ignored_log;
  ThrottledLine held_log;
  log_msg(ZELTO_DBG_WRN, "Waiting for IP-Phone Connection(on UDP).....\n");
  AnnouncerHistory& history = in.pairing.announcers;
  AnnouncerChoice choice(history.last_paired());
  for (;;) {
    if (!choice.has_candidate()) in.device.Soft_device_state.store(WAITING_FOR_CONNECTION);
    // Once another announcer was heard, the phone last paired with has a little time to announce.
    const bool more = wait_for_datagram(in, choice.has_candidate()
                                                ? static_cast<platform::Dword>(choice.wait_left(platform::tick_ms()))
                                                : platform::kInfinite);
    if (in.run.program.app_running.load() == 0) {
      in.pairing.ctl_socket.close();
      return false;
    }
    if (!more) return true;  // the candidate it is
    uint8_t buf[kDiscoveryReceiveBytes];
    uint32_t sender_be = 0;
    uint16_t sender_port = 0;
    int err = 0;
    const long n = in.pairing.ctl_socket.recv_from(buf, sizeof buf, &sender_be, &sender_port, &err);
    if (n < 0) {
      log_err(kFn, __LINE__, "recvfrom failed with error %d\n", err);
      in.pairing.ctl_socket.close();
      return false;
    }
    const Announcement a = decode_announcement(buf, static_cast<std::size_t>(n));
    // Any host could send to this port: only a datagram that names its own sender is a phone's.
    if (!is_trustworthy_announcement(a, sender_be)) {
      if (ignored_log.admit(ZELTO_DBG_WRN)) {
        log_msg(ZELTO_DBG_WRN, "Ignoring datagram from %s(len %ld): not an announcement of its sender%s\n",
                dotted(sender_be).c_str(), n, ignored_log.note());
      }
      continue;
    }
    if (history.held(sender_be, platform::tick_ms())) {
      if (held_log.admit(ZELTO_DBG_WRN)) {
        log_msg(ZELTO_DBG_WRN, "Ignoring announcement from %s: its last attempt failed less than %llu s ago%s\n",
                dotted(sender_be).c_str(), static_cast<unsigned long long>(kFailedAnnouncerHoldMs / kMsPerSecond),
                held_log.note());
      }
      continue;
    }
    const AnnouncerChoice::Verdict verdict = choice.offer(sender_be, platform::tick_ms());
    if (verdict == AnnouncerChoice::Verdict::kPass) continue;
    heard = Heard{a, sender_be, n};
    if (verdict == AnnouncerChoice::Verdict::kTake) return true;
  }
}

// Automatic pairing: binds the discovery socket and takes the chosen announcement.
Found discover(const SessionInputs& in, Target& target) {
  SoftDevice& sd = in.device;
  int err = 0;
  int stage = 0;
  const int fd = platform::udp_bind_any(kDiscoveryPort, &err, &stage);
  if (fd < 0 && stage == platform::kUdpStageSocket) {
    log_err(kFn, __LINE__, "Socket creation failed\n");
    return Found::Exit;
  }
  if (fd < 0) {
    in.shell.fatal_error(kUdpFailedText, platform::ui::Icon::Error);
    log_err(kFn, __LINE__, "%s\n", kUdpFailedText);
    in.run.program.stop(StopWakes::WaitsOnly);
    in.run.program.fatal_exit_code.store(1);
    log_err(kFn, __LINE__, "bind failed with error %u\n", static_cast<unsigned>(err));
    sd.Soft_device_state.store(UNPAIRED);
    return Found::EndHandling;
  }
  in.pairing.ctl_socket.attach(fd);
  sd.Soft_device_state.store(WAITING_FOR_CONNECTION);
  log_msg(ZELTO_DBG_WRN, "%s: %d Soft_device_state WAITING_FOR_CONNECTION\n", kFn, __LINE__);

  wait_until_phone_can_be_accepted(in);
  Heard heard;
  if (!choose_announcer(in, heard)) return Found::Exit;
  const Announcement& a = heard.announcement;
  const uint32_t sender_be = heard.sender_be;
  const long n = heard.length;
  const std::string sender = dotted(sender_be);
  sd.Soft_device_state.store(PAIRING_IN_PROGRESS);
  log_msg(ZELTO_DBG_WRN, "Received packet from %s(len %ld)\n", sender.c_str(), n);
  log_msg(ZELTO_DBG_DBG, "Received packet from 0X%lx\n", static_cast<unsigned long>(__builtin_bswap32(sender_be)));
  if (sender_be == kLoopbackSimulatorBe) {
    log_msg(ZELTO_DBG_WRN, "Broadcast packet is received from Simulator\n");
    in.pairing.use_ssh_tunnel.store(0);
    in.pairing.set_phone_ip_text("127.0.0.1");
  }
  log_msg(ZELTO_DBG_FULL, "Tavix TCP port %d (Control)\n", to_be16(a.control_port_be));
  const auto& m = a.mac_or_version;
  log_msg(ZELTO_DBG_FULL, "Tavix MAC ID %02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  if (is_old_firmware(a, in.run.settings.OLD_FW_OUI)) {
    log_msg(ZELTO_DBG_WRN, "Tavix has the load before to Kalbo (Not playback load).\n");
    if (in.run.settings.PLAYBACK_MODE_EN != 0) {
      in.run.program.stop(StopWakes::WaitsOnly);
      in.run.program.fatal_exit_code.store(1);
      in.shell.fatal_error(kOldFirmwareText, platform::ui::Icon::Error);
      sd.Soft_device_state.store(UNPAIRED);
      return Found::EndHandling;
    }
    in.pairing.use_ssh_tunnel.store(0);
    in.pairing.set_phone_ip_text(sender);
  } else {
    in.pairing.phone_fw_version.store(static_cast<uint32_t>(m[0]) << 16 | static_cast<uint32_t>(m[1]) << 8 | m[2]);
    log_msg(ZELTO_DBG_WRN, "Received Tavix Version from IPP is %d.%d.%d\n", m[0], m[1], m[2]);
  }
  log_msg(ZELTO_DBG_WRN, "Received the Zelto protocol(%d)\n", a.protocol);
  const uint32_t v = in.pairing.phone_fw_version.load();
  const FirmwareVersion fw{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  if (is_kalbo_load(fw)) {
    log_msg(ZELTO_DBG_WRN, "Tavix has Kalbo Load\n");
  } else if (uses_new_xml_format(fw)) {
    log_msg(ZELTO_DBG_WRN, "Using newXmlFormat\n");
    in.pairing.newXmlFormat.store(1);
    if (closes_pairing_dialog(fw)) {
      log_msg(ZELTO_DBG_WRN, "Posting WM_DESTROY to all open Dlgs\n");
      in.shell.close_pairing_dialog();
    }
  }
  target.addr_be = a.phone_addr_be;
  target.port_be = a.control_port_be;
  target.protocol = a.protocol;
  return Found::Phone;
}

// Manual pairing: the stored code, the typed address, or the dialog.
Found find_manual(const SessionInputs& in, Target& target, const Event& manual_pair) {
  SoftDevice& sd = in.device;
  const std::string code = in.pairing.pair_code();
  if (!code.empty()) {
    uint32_t addr_be = 0;
    if (decode_passcode(code.c_str(), &addr_be) != 1) {
      log_err(kFn, __LINE__, "Failed to decode the passcode\n");
      // An undecodable code is handled like a refused one: the user is asked again.
      in.pairing.pair_error_state.store(PAIR_ERR_INVALID_CODE);
      in.shell.pairing_failed(PAIR_ERR_INVALID_CODE);
      wait_for_user(in.run.program, manual_pair, platform::kInfinite);
      return Found::Exit;
    }
    target = Target{addr_be, to_be16(kManualPairingPort), kProtocolTls};
    sd.Soft_device_state.store(PAIRING_IN_PROGRESS);
    if (addr_be == kLoopbackSimulatorBe) {
      log_msg(ZELTO_DBG_WRN, "Not using SSH connecion for Simulator pairing\n");
      in.pairing.use_ssh_tunnel.store(0);
    }
    in.pairing.newXmlFormat.store(1);
    return Found::Phone;
  }
  if (in.run.settings.IP_PAIRING_EN != 0 && in.pairing.ip_pairing_address.load() != 0) {
    target = Target{in.pairing.ip_pairing_address.load(), to_be16(kManualPairingPort), kProtocolTls};
    sd.Soft_device_state.store(PAIRING_IN_PROGRESS);
    in.pairing.newXmlFormat.store(1);
    return Found::Phone;
  }
  in.shell.pairing_code_needed();
  log_msg(ZELTO_DBG_WRN, "Waiting for the passcode..\n");
  wait_for_user(in.run.program, manual_pair, platform::kInfinite);
  return Found::Exit;
}

void close_discovery_socket(PairingSession& pairing, uint8_t protocol) {
  if (int err = pairing.ctl_socket.kick(); err != 0) {
    log_err(kFn, __LINE__, "Discovery shutdown Error %d\n", err);
    return;
  }
  pairing.ctl_socket.close();
  log_err(kFn, __LINE__, "Discovery soft device state discovery for proto(%d)\n", protocol);
}

// The link end: TLS objects released, control and media sockets closed, the SSH client ended.
// A socket whose shutdown fails is left open, as the shutdown's failure says it may still be in
// use; the next session's attach replaces it.
void shut_down_and_close(platform::ControlSocket& sock, int line) {
  if (!sock.attached()) return;
  if (int err = sock.kick(); err != 0) {
    log_err(kFn, line, "%s:%d Error %d\n", kFn, line, err);
    return;
  }
  sock.close();
}

void end_link(const SessionInputs& in) {
  // The association records the link's adapter before its exchanges with the phone; a link that
  // ended before the set-up (or whose teardown did not come this far) must not leave it for the
  // network watcher, which would otherwise end the next session's link on a change of it.
  if (!connected_interface(in.pairing).empty()) setConnectedInterface(in.pairing, nullptr);
  if (in.pairing.link_kind() == LINK_TLS) in.hooks.cleanup_tls(in);
  shut_down_and_close(in.pairing.ctl_socket, __LINE__);
  if (in.run.settings.PLAYBACK_MODE_EN != 0) shut_down_and_close(in.streams.media_socket, __LINE__);
  if (in.pairing.ssh_process_started.load() != 0 && terminate_ssh_client()) {
    log_msg(ZELTO_DBG_WRN, "Successfully terminated the SSH client process\n");
    in.pairing.ssh_process_started.store(0);
  }
}

// An announced phone whose attempt failed is left alone for a while, so that announcers that are
// no phone cannot keep the session busy (a typed address or pairing code is the user's own choice
// and is never held back).
void attempt_failed(PairingSession& pairing, const Target& t) {
  if (pairing.pair_mode.load() == PAIR_MODE_MANUAL) return;
  pairing.announcers.failed(t.addr_be, platform::tick_ms());
}

// Transport and association; returns whether the session reached the link end (as opposed to
// going straight to the end handling).
bool connect_and_run(const SessionInputs& in, const Target& t, const DeviceEvents* whole_run) {
  SoftDevice& sd = in.device;
  const std::string addr_text = dotted(t.addr_be);
  if (in.pairing.fallback_to_ssh.load() == 0 && t.protocol == kProtocolTls) {
    in.pairing.choose_link(LINK_TLS);
    in.pairing.phone_ip.store(t.addr_be);
    const int port = in.pairing.pair_mode.load() == PAIR_MODE_MANUAL ? kManualPairingPort : to_be16(t.port_be);
    const int result = in.hooks.initiate_tls(in, addr_text.c_str(), port);
    if (result != 0) {
      log_err(kFn, __LINE__, "TLS: Error(%d)(%d) creating connection with Tavix(%s:%d)\n", result, -1,
              addr_text.c_str(), port);
      in.hooks.cleanup_tls(in);
      sd.Soft_device_state.store(UNPAIRED);
      const bool fall_back = result != -2;
      if (fall_back) {
        in.pairing.use_ssh_tunnel.store(1);
        in.pairing.fallback_to_ssh.store(1);
      } else {
        in.pairing.fallback_to_ssh.store(0);
        // With the tunnel still to try, the attempt at this phone is not over yet.
        attempt_failed(in.pairing, t);
      }
      log_msg(ZELTO_DBG_INFO, "%s back to SSH on next attempt\n", fall_back ? "Falling" : "Not-Falling");
      return true;
    }
    in.pairing.use_ssh_tunnel.store(0);
  } else {
    in.pairing.choose_link(LINK_TCP);
    in.pairing.fallback_to_ssh.store(0);
    if (in.pairing.use_ssh_tunnel.load() != 0 && in.hooks.create_ssh_tunnel(in, t.addr_be, t.port_be) == 0) {
      log_err(kFn, __LINE__, "Error creating SSH tunnel\n");
      sd.Soft_device_state.store(UNPAIRED);
      attempt_failed(in.pairing, t);
      return false;
    }
  }
  const uint16_t assoc_port = in.pairing.pair_mode.load() == PAIR_MODE_MANUAL ? to_be16(kManualPairingPort) : t.port_be;
  if (in.hooks.start_assoc_client(in, t.addr_be, assoc_port) <= 0) {
    sd.Soft_device_state.store(UNPAIRED);
    log_err(kFn, __LINE__, "start_assoc_client failed, moving to unpaired mode \n");
    attempt_failed(in.pairing, t);
    return true;
  }
  in.pairing.announcers.paired(t.addr_be);
  sd.Soft_device_state.store(ENUMERATING);
  in.hooks.run_session(in, t.addr_be, whole_run);
  return true;
}

void end_handling(const SessionInputs& in, const Event& manual_pair) {
  SoftDevice& sd = in.device;
  const int32_t state = sd.Soft_device_state.load();
  if (state >= ENUMERATING_COMPLETED) {
    in.shell.state_changed(sd.reconnecting.load() != 0 ? SessionView::kReconnecting : SessionView::kUnpaired);
    if (in.run.program.unpair_requested.load() != 0 ||
        (in.run.program.wfapi_present.load() != 0 && in.pairing.vdi_disconnected.load() != 0)) {
      sd.Soft_device_state.store(UNPAIRED);
      log_msg(ZELTO_DBG_WRN, "Waiting for Session connect event\n");
      wait_for_user(in.run.program, manual_pair, platform::kInfinite);
      log_msg(ZELTO_DBG_WRN, "Session connect event is received\n");
    }
    return;
  }
  if (state != UNPAIRED || in.pairing.pair_mode.load() != PAIR_MODE_MANUAL) return;
  if (in.pairing.force_stop_retry.load() != 0) {
    log_msg(ZELTO_DBG_WRN, "Force Stop retrying for pairing\n");
    return;
  }
  const int error = in.pairing.pair_error_state.load();
  if (error == PAIR_ERR_INVALID_CODE) {
    in.shell.pairing_failed(PAIR_ERR_INVALID_CODE);
    wait_for_user(in.run.program, manual_pair, platform::kInfinite);
    log_msg(ZELTO_DBG_WRN, "Manual pair event is triggered\n");
    return;
  }
  in.pairing.pair_error_state.store(PAIR_ERR_NETWORK);
  in.shell.pairing_failed(PAIR_ERR_NETWORK);
  log_msg(ZELTO_DBG_DBG, "Triggering timer for manual pair retry\n");
  if (wait_for_user(in.run.program, manual_pair, kNetworkRetryWaitMs)) {
    log_msg(ZELTO_DBG_WRN, "Manual pair event is triggered. Retrying to Pair\n");
  } else {
    log_msg(ZELTO_DBG_WRN, "Timer elapsed. Retrying to Pair\n");
  }
}

}  // namespace

void discovery_server(const SessionInputs& in, const DeviceEvents* whole_run) {
  SoftDevice& sd = in.device;
  reset_session_values(in);
  log_msg(ZELTO_DBG_WRN, "Launching the discovery thread (PairMode: %d)...\n", in.pairing.pair_mode.load());

  Event manual_pair = in.run.program.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
  if (!manual_pair) {
    log_err(kFn, __LINE__, "Cannot create manual_pair_wait_ev event\n");
  } else {
    Target target;
    const Found found =
        in.pairing.pair_mode.load() == PAIR_MODE_MANUAL ? find_manual(in, target, manual_pair) : discover(in, target);
    if (found != Found::Exit) {
      bool link_end = false;
      if (found == Found::Phone) {
        if (in.pairing.pair_mode.load() != PAIR_MODE_MANUAL) close_discovery_socket(in.pairing, target.protocol);
        sd.Soft_device_state.store(PAIRING_IN_PROGRESS);
        in.shell.state_changed(SessionView::kPairingInProgress);
        link_end = connect_and_run(in, target, whole_run);
      }
      if (link_end) end_link(in);
      end_handling(in, manual_pair);
    }
  }
  sd.Soft_device_state.store(UNPAIRED);
  in.pairing.pair_error_state.store(PAIR_ERR_NONE);
  in.pairing.force_stop_retry.store(0);
  log_msg(ZELTO_DBG_WRN, "discovery thread exit ..... \n");
}

}  // namespace zelto::link
