/*
 * Decides whether a network change has cost the control link its adapter and, if so, kicks the
 * control socket so the session ends. Listener events enter through on_net_event, which maps each
 * kind onto the connectivity and property callbacks. Those callbacks do nothing until an adapter
 * is recorded; after that they call check_and_act, which asks checkNetworkStatus to find the
 * recorded adapter in the current interface list. That list comes from a replaceable source kept
 * under source_lock, so tests can supply their own interfaces.
 */
#include "link/netwatch/network_watch.h"

#include <mutex>
#include <string>
#include <utility>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/pairing_session.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace {

std::mutex source_lock;
NetworkListSource list_source;  // under source_lock; empty: the machine's own list

// The source is copied under the lock and called outside it, so a slow listing never holds
// source_lock and a replacement takes effect on the next call.
int list_networks(std::vector<platform::NetInterfaceState>* out) {
  NetworkListSource source;
  {
    std::lock_guard<std::mutex> guard(source_lock);
    source = list_source;
  }
  return source ? source(out) : platform::network_interface_states(out);
}

// All three must hold: an interface that is up and running but has no IPv4 address counts as not
// connected.
bool is_connected(const platform::NetInterfaceState& n) { return n.up && n.running && n.has_ipv4; }

// What a network's connectivity reads as now: local IPv4 reach when connected, else nothing.
uint32_t current_connectivity(const std::string& ifname) {
  std::vector<platform::NetInterfaceState> list;
  // A failed listing reads as disconnected, so the caller checks the adapter rather than miss a
  // loss.
  if (list_networks(&list) != 0) return NLM_CONNECTIVITY_DISCONNECTED;
  for (const auto& n : list) {
    // The first interface with the name decides; a name absent from the list reads as
    // disconnected.
    if (n.name == ifname) return is_connected(n) ? NLM_CONNECTIVITY_IPV4_SUBNET : NLM_CONNECTIVITY_DISCONNECTED;
  }
  return NLM_CONNECTIVITY_DISCONNECTED;
}

// Acts on checkNetworkStatus for the handler named `handler`: a lost adapter ends the session.
void check_and_act(const WatchedLink& link, const char* handler) {
  // Connected and no-adapter results return without acting; only not-connected and not-found fall
  // through to the kick.
  switch (checkNetworkStatus(link)) {
    case kNetStatusConnected:
      log_msg(ZELTO_DBG_WRN, "Found Adapter: Connected to Network\n");
      return;
    case kNetStatusNotConnected:
      log_msg(ZELTO_DBG_WRN, "Found Adapter: Not Connected to Network\n");
      break;
    case kNetStatusNotFound:
      log_msg(ZELTO_DBG_WRN, "Adapter Not Found\n");
      break;
    case kNetStatusNoAdapter:
      log_msg(ZELTO_DBG_WRN, "Waiting for connection: adap_id is null\n");
      return;
    default:
      return;
  }
  // Only the session thread closes the control socket; a kick makes its read fail, and a socket
  // the session already gave up reports ENOTSOCK here, never someone else's descriptor.
  if (const int err = link.pairing.ctl_socket.kick(); err != 0) {
    // A failed kick is only logged; check_and_act reports nothing to its caller.
    log_err(handler, __LINE__, "%s:%d Error %d\n", handler, __LINE__, err);
  }
}

}  // namespace

void set_network_list_source(NetworkListSource source) {
  std::lock_guard<std::mutex> guard(source_lock);
  list_source = std::move(source);
}

Guid network_id_for_interface(int ifindex) {
  // Only data1 carries the index and the rest stays zero: ifindex 3 prints as
  // {00000003-0000-0000-0000-000000000000}.
  Guid id;
  id.data1 = static_cast<uint32_t>(ifindex);
  return id;
}

int32_t checkNetworkStatus(const WatchedLink& link) {
  const SoftDevice& sd = link.device;
  // Starts as not-found, so a failed or empty listing ends there unless no adapter is recorded.
  int32_t result = kNetStatusNotFound;
  bool found = false;
  std::vector<platform::NetInterfaceState> networks;
  if (const int err = list_networks(&networks); err != 0) {
    log_err(__func__, __LINE__, "GetNetworks failed\n");
  } else if (networks.empty()) {
    log_msg(ZELTO_DBG_WRN, "No networks found\n\n");
  } else {
    for (const auto& network : networks) {
      log_msg(ZELTO_DBG_WRN, "Adapter Id\t: %s \n", network.name.c_str());
      // The recorded name is fetched again for each interface, so a record changed during the walk
      // is compared as it is now; the first match ends the walk.
      if (network.name != connected_interface(link.pairing)) continue;
      found = true;
      log_msg(ZELTO_DBG_WRN, "Found the Adapter\n");
      if (is_connected(network)) {
        log_msg(ZELTO_DBG_WRN, "Connected to Network\n\n");
        result = kNetStatusConnected;
      } else {
        log_msg(ZELTO_DBG_WRN, " %d Not Connected to Network, Terminate the connection (soft_device_state %d)\n",
                __LINE__, static_cast<int>(sd.Soft_device_state.load()));
        result = kNetStatusNotConnected;
      }
      break;
    }
  }
  // Covers a failed listing, an empty list and a walk without a match alike.
  if (!found) {
    log_msg(ZELTO_DBG_WRN, "%d Not Connected to Network, Terminate the connection (soft_device_state %d)\n", __LINE__,
            static_cast<int>(sd.Soft_device_state.load()));
    result = kNetStatusNotFound;
  }
  // Checked last so it overrides every other result: with nothing recorded there is no adapter to
  // lose, and check_and_act takes no action.
  if (connected_interface(link.pairing).empty()) {
    log_msg(ZELTO_DBG_WRN, "adap_id is Null\n");
    result = kNetStatusNoAdapter;
  }
  return result;
}

// release_network_sink unregisters first, so watch_.stop runs again here; a sink destroyed without
// that step still stops its listener.
CEventSink::~CEventSink() { watch_.stop(); }

Hresult CEventSink::RegisterNetworkEventsHandler() {
  static constexpr const char* kName = "CEventSink::RegisterNetworkEventsHandler";
  Hresult hr = kSOk;
  if (const int err = watch_.open(); err != 0) {
    log_err(kName, __LINE__, "(NW)Failed to create CoCreateInstance for NW events\n");
    // The open error is returned negated: an error of 13 gives -13.
    hr = -err;
  } else if (!watch_.start([link = link_](const platform::NetEvent& event) { on_net_event(link, event); })) {
    log_err(kName, __LINE__, "(NW)Failed to Register for NW events\n");
    // The opened watch is stopped again when the listener fails to start.
    watch_.stop();
    hr = -1;
  } else {
    log_msg(ZELTO_DBG_DBG, "Registered network events handler successfully\n");
  }
  log_msg(ZELTO_DBG_PACKET, "%s:%d Done\n", kName, __LINE__);
  return hr;
}

Hresult CEventSink::UnRegisterNetworkEventsHandler() {
  watch_.stop();
  log_msg(ZELTO_DBG_WRN, "%s:%d Done\n", "CEventSink::UnRegisterNetworkEventsHandler", __LINE__);
  return kSOk;
}

Hresult CEventSink::NetworkAdded(const Guid& network) {
  log_msg(ZELTO_DBG_WRN, "EVENT: (INetworkEvents) Network added : %s\r\n", guid_to_bstr(network).c_str());
  return kSOk;
}

Hresult CEventSink::NetworkDeleted(const Guid& network) {
  log_msg(ZELTO_DBG_WRN, "EVENT: (INetworkEvents) Network deleted : %s\r\n", guid_to_bstr(network).c_str());
  return kSOk;
}

Hresult CEventSink::NetworkConnectivityChanged(const WatchedLink& link, const Guid& network, uint32_t connectivity) {
  log_msg(ZELTO_DBG_WRN, "EVENT: (INetworkEvents) Network connectivity changed : %s to %08x (%s)\r\n",
          guid_to_bstr(network).c_str(), connectivity, connectivity_to_text(connectivity).c_str());
  if (connected_interface(link.pairing).empty()) {
    log_msg(ZELTO_DBG_WRN, "adap_id is Null : Not yet paired..\n");
    return kSOk;
  }
  // Only a drop to no connectivity at all leads to a check; 0x20 (IPv4 local) returns here.
  if (connectivity != NLM_CONNECTIVITY_DISCONNECTED) return kSOk;
  check_and_act(link, "CEventSink::NetworkConnectivityChanged");
  return kSOk;
}

Hresult CEventSink::NetworkPropertyChanged(const WatchedLink& link, const Guid& network, uint32_t change) {
  log_msg(ZELTO_DBG_WRN, "EVENT: (INetworkEvents) Network property changed : %s - %s\r\n",
          guid_to_bstr(network).c_str(), network_property_change_to_text(change).c_str());
  // Same gate as the connectivity callback, but once an adapter is recorded any property change,
  // whatever its kind, leads to a check.
  if (connected_interface(link.pairing).empty()) {
    log_msg(ZELTO_DBG_WRN, "adap_id is Null : Not yet paired...\n");
    return kSOk;
  }
  check_and_act(link, "CEventSink::NetworkPropertyChanged");
  return kSOk;
}

void CEventSink::on_net_event(const WatchedLink& link, const platform::NetEvent& event) {
  // The id carries only the interface index and serves the log lines.
  const Guid id = network_id_for_interface(event.ifindex);
  switch (event.kind) {
    case platform::NetEventKind::LinkAdded:
      NetworkAdded(id);
      break;
    case platform::NetEventKind::LinkRemoved:
      // A vanished interface takes its connections with it before the network is forgotten.
      NetworkConnectivityChanged(link, id, NLM_CONNECTIVITY_DISCONNECTED);
      NetworkDeleted(id);
      break;
    case platform::NetEventKind::LinkUp:
      // Link up is not taken as connected: the interface is looked up by name, so one without IPv4
      // yet reads as disconnected and is checked.
      NetworkConnectivityChanged(link, id, current_connectivity(event.ifname));
      break;
    case platform::NetEventKind::LinkDown:
      // Link down is reported as disconnected without a lookup.
      NetworkConnectivityChanged(link, id, NLM_CONNECTIVITY_DISCONNECTED);
      break;
    // Address changes and an overrun are all reported as a connection property change, which
    // always leads to a check.
    case platform::NetEventKind::AddressAdded:
    case platform::NetEventKind::AddressRemoved:
    case platform::NetEventKind::Overrun:
      NetworkPropertyChanged(link, id, NLM_NETWORK_PROPERTY_CHANGE_CONNECTION);
      break;
  }
}

}  // namespace zelto::link
