#pragma once
// The network-change watcher: while a control link is up (link/netwatch/network_adapter.h records its
// adapter), a change of the machine's networks that may concern that adapter makes it look the
// adapter up and, when the adapter is gone or no longer connected, ends the session by kicking the
// control socket. The session thread then meets a failed read and ends the link as for any loss.
//
// The machine's networks are its interfaces, one connection each, named by the interface name
// (the adapter id); an interface counts as connected when it is up, running and holds an IPv4
// address. Changes come from the rtnetlink listener (platform/net/netlink_watch.h).
#include <cstdint>
#include <functional>
#include <vector>

#include "link/link_namespace.h"
#include "link/netwatch/network_watch_text.h"
#include "link/pairing/pairing_session.h"
#include "platform/net/netlink_watch.h"
#include "softdev/soft_device.h"

namespace zelto::link {

using Hresult = int32_t;
constexpr Hresult kSOk = 0;

// Results of checkNetworkStatus.
constexpr int32_t kNetStatusConnected = 0;
constexpr int32_t kNetStatusNotConnected = 1;
constexpr int32_t kNetStatusNotFound = 2;
constexpr int32_t kNetStatusNoAdapter = 3;

// What the watcher looks at and acts on: the pairing session (the adapter it recorded and the
// control socket a lost adapter kicks) and the device (whose state its lines show). Both live for
// the whole run, as a listener that the stop's bound left behind may still use them.
struct WatchedLink {
  PairingSession& pairing;
  const SoftDevice& device;
};

// Looks the adapter `link` recorded up among the networks: kNetStatusConnected,
// kNetStatusNotConnected, kNetStatusNotFound (also when the networks cannot be listed) or
// kNetStatusNoAdapter (nothing recorded, also when the record was cleared during the walk).
int32_t checkNetworkStatus(const WatchedLink& link);

// Where checkNetworkStatus gets the networks from; tests replace it. An empty function restores
// the machine's own list (platform::network_interface_states).
using NetworkListSource = std::function<int(std::vector<platform::NetInterfaceState>*)>;
void set_network_list_source(NetworkListSource source);

// The network id under which an interface's events are reported.
Guid network_id_for_interface(int ifindex);

class CEventSink {
 public:
  explicit CEventSink(const WatchedLink& link) : link_(link) {}
  CEventSink(const CEventSink&) = delete;
  CEventSink& operator=(const CEventSink&) = delete;
  ~CEventSink();  // unregisters

  // Subscribes to the machine's network changes and starts the listener; the program goes on
  // without network watching when this fails (error lines tell why).
  Hresult RegisterNetworkEventsHandler();
  // Stops and joins the listener.
  Hresult UnRegisterNetworkEventsHandler();

  // The callbacks keep no state in the sink: a listener that the stop's bound left behind may
  // still call them after the sink is gone. They are handed the link the sink watches.
  static Hresult NetworkAdded(const Guid& network);
  static Hresult NetworkDeleted(const Guid& network);
  // Checks the adapter only when `connectivity` is NLM_CONNECTIVITY_DISCONNECTED.
  static Hresult NetworkConnectivityChanged(const WatchedLink& link, const Guid& network, uint32_t connectivity);
  // Checks the adapter on every change.
  static Hresult NetworkPropertyChanged(const WatchedLink& link, const Guid& network, uint32_t change);

  // Turns one event of the listener into the callbacks above.
  static void on_net_event(const WatchedLink& link, const platform::NetEvent& event);

 private:
  const WatchedLink link_;
  platform::NetlinkWatch watch_;
};

}  // namespace zelto::link
