#pragma once
// Link and IPv4 address changes of this machine's interfaces, as rtnetlink reports them, turned
// into a few generic events delivered on a listener thread of their own; and the interfaces' state
// as a list that a consumer can check whenever an event arrives.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/thread.h"

namespace platform {

enum class NetEventKind {
  LinkAdded,       // a new interface appeared
  LinkRemoved,     // an interface disappeared
  LinkUp,          // an interface became up and running
  LinkDown,        // an interface stopped being up and running
  AddressAdded,    // an IPv4 address was added to an interface
  AddressRemoved,  // an IPv4 address was removed from an interface
  Overrun,         // the kernel dropped events: the consumer should re-check everything
};

struct NetEvent {
  NetEventKind kind = NetEventKind::Overrun;
  int ifindex = 0;       // 0 for Overrun
  std::string ifname;    // "" when it could not be learnt (and for Overrun)
  uint32_t ipv4_be = 0;  // address events: the address, network order
};

// One interface as the watcher's consumer sees it.
struct NetInterfaceState {
  std::string name;
  bool up = false;       // IFF_UP
  bool running = false;  // IFF_RUNNING (carrier present)
  bool has_ipv4 = false;
};

// Every interface of the machine (loopback included) in the system's order. Returns 0 or an errno
// value.
int network_interface_states(std::vector<NetInterfaceState>* out);

class NetlinkWatch {
 public:
  using Handler = std::function<void(const NetEvent&)>;

  NetlinkWatch() = default;
  NetlinkWatch(const NetlinkWatch&) = delete;
  NetlinkWatch& operator=(const NetlinkWatch&) = delete;
  ~NetlinkWatch();  // stops

  // Subscribes to link and IPv4 address changes. Events that happen from here on are delivered
  // once the listener runs. Returns 0 or an errno value.
  int open();
  // Starts the listener thread that calls `handler` for each event, in the kernel's order.
  // Returns false when the watch is not open or the thread cannot be started.
  bool start(Handler handler);
  // Stops the listener and joins it (bounded), then closes the subscription. Safe to repeat.
  void stop();
  bool running() const;

  // Turns one receive of rtnetlink messages into events, as the listener does with each of its
  // receives (the messages of the start-up dump only teach the links); the links learnt are kept
  // for the listener. For messages that do not come from the kernel's socket (tests, fuzzing);
  // not while the listener runs. `buf` is aligned as a netlink message header.
  void decode(const void* buf, std::size_t n, const Handler& handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
  WorkerHandle worker_;
};

}  // namespace platform
