// The association's TCP connection and its retry policy.
#include <cstring>

#include "link/link_namespace.h"
#include "link/pairing/association.h"
#include "link/pairing/association_steps.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/ssh_client.h"
#include "platform/net/tcp_connect.h"

namespace zelto::link {

namespace {

// The SSH tunnel's local end.
constexpr uint8_t kTunnelOctets[4] = {127, 0, 0, 1};
constexpr uint16_t kTunnelPort = 6000;

// Without a connection to the phone's SSH port the phone is not coming: give up early.
constexpr int kConnectTriesWithoutTunnel = 5;
// While that connection exists, the tunnel's forward may still come up.
constexpr int kConnectTriesWithTunnel = 60;
constexpr uint32_t kConnectRetryPauseMs = 1000;

// Either the program is ending or this session was told to stop retrying.
bool stop_asked(const RequestContext& ctx) {
  return ctx.run.program.app_running.load() == 0 || ctx.pairing.force_stop_retry.load() != 0;
}

}  // namespace

int assoc_connect(const RequestContext& ctx, uint32_t phone_addr_be, uint16_t port_be) {
  PairingSession& pairing = ctx.pairing;
  int err = 0;
  const int fd = platform::tcp_socket(&err);
  if (fd < 0) {
    ASSOC_ERR("socket creation failed with error %u\n", static_cast<unsigned>(err));
    return kAssocFailed;
  }
  // From here the socket belongs to the session, even when every connect fails.
  pairing.ctl_socket.attach(fd);

  uint32_t dest_be = phone_addr_be;
  uint16_t dest_port = assoc_port_from_network(port_be);
  if (pairing.use_ssh_tunnel.load() != 0) {
    std::memcpy(&dest_be, kTunnelOctets, sizeof(dest_be));
    dest_port = kTunnelPort;
  }

  const bool playback_mode = ctx.run.settings.PLAYBACK_MODE_EN != 0;
  log_msg(ZELTO_DBG_WRN, "Started the initial Connection....\n");
  int failures = 0;
  for (;;) {
    err = platform::tcp_connect(pairing.ctl_socket.native(), dest_be, dest_port);
    if (err == 0) return kAssocAssociated;
    ASSOC_ERR("Connect failed with error %u\n", static_cast<unsigned>(err));
    ++failures;
    // Example: with no SSH connection to the phone, the fifth failure returns after four pauses.
    // With one, up to 60 failures and 60 pauses pass, about a minute.
    if (checkSSH_get_pc_ip_address(pairing, phone_addr_be, kSshCheckLogOnly) != kSshConnectionFound) {
      if (failures >= kConnectTriesWithoutTunnel || stop_asked(ctx)) return kAssocFailed;
    }
    if (playback_mode) {
      log_msg(ZELTO_DBG_WRN, "Waiting for SSH Server to up on Tavix, %dsec..\n", failures);
    } else {
      ASSOC_ERR("TCP Connect failed with error %lu retry %d\n", static_cast<unsigned long>(err), failures);
    }
    // The pause's result is not used here. A stop is seen through stop_asked right after.
    ctx.run.program.pause(kConnectRetryPauseMs);
    // The limit is checked after the pause, so with a tunnel the last failure still waits a full
    // second before giving up.
    if (failures >= kConnectTriesWithTunnel || stop_asked(ctx)) {
      if (playback_mode) {
        ASSOC_ERR(
            "Tavix is not accepting the SSH connection. Please check the SSH Server settings on Tavix & try "
            "again\n");
      } else {
        ASSOC_ERR("Tavix is not accepting the initial connection\n");
      }
      return kAssocFailed;
    }
  }
}

}  // namespace zelto::link
