/*
 * Runs the association in a fixed order. It connects on TCP links, clears the stored PC address,
 * and sets up the playback-mode sockets. It then finds the PC's address, either through the SSH
 * check or from the control socket's local end. It publishes that address to the streams and
 * records the adapter. Last, it exchanges replies through one AssocReplyReader with a timeout per
 * reply. The pairing proof runs only on TLS links or in manual mode, before the GRUU and the media
 * port are fetched. The first step that does not return kAssocAssociated ends the association with
 * its own result.
 */
#include "link/pairing/association.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/app_identity.h"
#include "common/xml_kinds.h"
#include "link/link_namespace.h"
#include "link/pairing/assoc_reply_reader.h"
#include "link/pairing/association_steps.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/transport/ssh_client.h"
#include "link/xml/xml_requests.h"
#include "platform/net/udp_socket.h"

namespace zelto::link {

namespace {

// Through the tunnel the PC's address is the SSH client's local address; that connection may
// still be on its way.
constexpr int kTunnelAddressTries = 6;
constexpr uint32_t kTunnelAddressPauseMs = 500;

// The reader turns this value into a next() result of 0 with timed_out() set.
long reply_timed_out() {
  ASSOC_ERR("No reply from Tavix within %u ms\n", static_cast<unsigned>(kAssocReplyTimeoutMs));
  return AssocReplyReader::kAssocReadTimedOut;
}

// One read from the control link by its kind, waiting at most `timeout_ms` of program time for
// the phone's data.
long read_control_link(PairingSession& pairing, char* buf, std::size_t len, int* err, uint32_t timeout_ms) {
  bool timed_out = false;
  // A timeout takes precedence, so any count returned with it is ignored.
  const long n = pairing.control_link().receive_within(buf, len, timeout_ms, err, &timed_out);
  if (timed_out) return reply_timed_out();
  return n;
}

// Playback mode: the control link without send delays, and the media socket. kAssocAssociated or
// the result to return.
int set_up_playback_sockets(PairingSession& pairing, MediaStreams& streams) {
  const int err = platform::set_tcp_nodelay(pairing.ctl_socket.native());
  // A failed no-delay setting is only logged, and the association goes on.
  if (err != 0) ASSOC_ERR("playback init failed with error: %u\n", static_cast<unsigned>(err));
  int udp_err = 0;
  const int fd = platform::udp_socket(&udp_err);
  if (fd < 0) {
    ASSOC_ERR("playback init failed with error\n");
    return kAssocClosed;
  }
  streams.media_socket.attach(fd);
  return kAssocAssociated;
}

// The PC's address towards the phone into pc_ip. kAssocAssociated or the result to return.
int find_pc_address(const RequestContext& ctx, uint32_t phone_addr_be) {
  PairingSession& pairing = ctx.pairing;
  if (pairing.use_ssh_tunnel.load() != 0) {
    // Up to six checks 500 ms apart give the tunnel's connection about three seconds to show the
    // PC's address. A stop request ends the wait early.
    for (int tries = 0; tries < kTunnelAddressTries; ++tries) {
      if (checkSSH_get_pc_ip_address(pairing, phone_addr_be, kSshCheckStorePcIp) > 0 ||
          pairing.force_stop_retry.load() != 0)
        break;
      // A stopping program has no tunnel to wait for.
      if (ctx.run.program.pause(kTunnelAddressPauseMs)) break;
    }
    // Success is judged by the stored address alone, not by the result of the last check.
    return pairing.pc_ip.load() == 0 ? kAssocFailed : kAssocAssociated;
  }
  uint32_t local_be = 0;
  uint16_t local_port = 0;
  const int err = platform::local_ipv4_endpoint(pairing.ctl_socket.native(), &local_be, &local_port);
  if (err != 0) {
    ASSOC_ERR("getsockname failed with error %u\n", static_cast<unsigned>(err));
    // Without the local endpoint, pc_ip stays 0 and the association still goes on.
    return kAssocAssociated;
  }
  pairing.pc_ip.store(local_be);
  char dotted[kAssocDottedBytes];
  assoc_dotted(local_be, dotted);
  log_msg(ZELTO_DBG_DBG, "Connected socket's local IP : %s\n", dotted);
  log_msg(ZELTO_DBG_DBG, "Connected socket's local port : %d\n", static_cast<int>(local_port));
  return kAssocAssociated;
}

void announce_pc(const RequestContext& ctx) {
  log_msg(ZELTO_DBG_INFO, "Notifying Norvex Version %s\n", kAppVersion);
  prepare_and_send_request(ctx, XML_REQ_NORVEX_VERSION, nullptr);
  char dotted[kAssocDottedBytes];
  assoc_dotted(ctx.pairing.pc_ip.load(), dotted);
  log_msg(ZELTO_DBG_INFO, "Notifying PC IP Address %s\n", dotted);
  prepare_and_send_request(ctx, XML_REQ_CLIENT_IP_ADDRESS, nullptr);
  log_msg(ZELTO_DBG_INFO, "Notifying PC Lock status %d\n", ctx.run.program.pc_lock_status.load());
  prepare_and_send_request(ctx, XML_REQ_PC_LOCK_STATUS, nullptr);
}

}  // namespace

// Octets are read in memory order, which is dotted order for a network-order address on any host.
// The bytes 7F 00 00 01 print as 127.0.0.1.
void assoc_dotted(uint32_t addr_be, char* out) {
  unsigned char octets[sizeof(addr_be)];
  std::memcpy(octets, &addr_be, sizeof(octets));
  std::snprintf(out, kAssocDottedBytes, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

// Example: the bytes 0x17 0x70 give 6000 whatever the host's byte order.
uint16_t assoc_port_from_network(uint16_t port_be) {
  unsigned char bytes[sizeof(port_be)];
  std::memcpy(bytes, &port_be, sizeof(bytes));
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

int start_assoc_client(const RequestContext& ctx, MediaStreams& streams, uint32_t phone_addr_be, uint16_t port_be) {
  PairingSession& pairing = ctx.pairing;
  // Only TCP links open their connection here. Every later step runs for all link kinds.
  if (pairing.link_kind() == LINK_TCP) {
    const int connected = assoc_connect(ctx, phone_addr_be, port_be);
    if (connected != kAssocAssociated) return connected;
  }
  // Both copies are cleared first, so a failed address search leaves no address behind from an
  // earlier session.
  pairing.pc_ip.store(0);
  streams.pc_ip.store(0);

  if (ctx.run.settings.PLAYBACK_MODE_EN != 0) {
    const int ready = set_up_playback_sockets(pairing, streams);
    if (ready != kAssocAssociated) return ready;
  }
  const int addressed = find_pc_address(ctx, phone_addr_be);
  // The receive thread binds the media socket to the PC's address.
  streams.pc_ip.store(pairing.pc_ip.load());
  if (addressed != kAssocAssociated) return addressed;
  assoc_record_link_adapter(pairing, pairing.pc_ip.load());

  // One reader serves every step, so bytes read past one reply stay for the next step.
  AssocReplyReader reader(
      [&pairing](char* buf, std::size_t len, int* err, uint32_t timeout_ms) {
        return read_control_link(pairing, buf, len, err, timeout_ms);
      },
      kAssocReplyTimeoutMs);
  // reply is shared: each step overwrites it with the reply it awaits.
  char reply[kAssocReplyBytes] = {};
  if (pairing.link_kind() == LINK_TLS || pairing.pair_mode.load() == PAIR_MODE_MANUAL) {
    const int proved = assoc_prove_pairing_code(ctx, reader, reply);
    if (proved != kAssocAssociated) return proved;
  }
  const int fetched = assoc_fetch_gruu_and_media_port(ctx, streams, reader, reply);
  if (fetched != kAssocAssociated) return fetched;

  // These requests take their values from the installed request sources, and their send results
  // are not checked.
  announce_pc(ctx);
  return kAssocAssociated;
}

}  // namespace zelto::link
