/*
 * Watches rtnetlink for link and IPv4 address changes and turns them into NetEvent calls on a
 * handler. open binds a NETLINK_ROUTE socket to the link and IPv4-address groups and requests a
 * dump of the existing links. start then runs listen on a worker that shares the State, and
 * dispatch splits each buffer into messages for on_link and on_address. Link records are kept per
 * ifindex so that later messages can be told apart as added, up or down. stop ends the worker
 * before it closes the socket. network_interface_states is a separate getifaddrs snapshot.
 */
#include "platform/net/netlink_watch.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace platform {

namespace {

// Sequence number of our own start-up dump; the kernel's notifications carry 0, which is how the
// listener tells the silent snapshot from changes worth reporting.
constexpr uint32_t kDumpSeq = 1;
// Large enough for any single rtnetlink message batch the kernel sends for links and addresses.
constexpr std::size_t kReceiveBufferBytes = 32 * 1024;
// The listener only ever blocks in poll together with its stop event, so it ends at once; the
// bound only guards against the unexpected.
constexpr Dword kStopBoundMs = 2000;

// The last known name and up-and-running state of one interface index.
struct LinkRecord {
  std::string name;
  bool up_and_running = false;
};

// A link counts as up only when both IFF_UP and IFF_RUNNING are set.
bool up_and_running(unsigned flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

// Returns an empty string when the index no longer names an interface.
std::string index_to_name(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) return {};
  return name;
}

}  // namespace

struct NetlinkWatch::State {
  int fd = -1;
  std::map<int, LinkRecord> links;  // listener thread only
};

namespace {

// Records are updated even when report is false, which is how the dump messages build the snapshot
// silently.
void on_link(NetlinkWatch::State& s, const nlmsghdr* nh, bool report, const NetlinkWatch::Handler& handler) {
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
  std::string name;
  int len = static_cast<int>(IFLA_PAYLOAD(nh));
  for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME) {
      const char* text = static_cast<const char*>(RTA_DATA(a));
      name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
    }
  }
  const int index = ifi->ifi_index;
  NetEvent event;
  event.ifindex = index;
  if (nh->nlmsg_type == RTM_DELLINK) {
    auto it = s.links.find(index);
    // A delete message may lack the name, so the remembered one is used instead.
    if (name.empty() && it != s.links.end()) name = it->second.name;
    if (it != s.links.end()) s.links.erase(it);
    event.kind = NetEventKind::LinkRemoved;
    event.ifname = name;
    if (report) handler(event);
    return;
  }
  const bool now_up = up_and_running(ifi->ifi_flags);
  auto it = s.links.find(index);
  const bool known = it != s.links.end();
  const bool was_up = known && it->second.up_and_running;
  // Overwrites any earlier record, so a rename is taken from the newest message.
  s.links[index] = LinkRecord{name, now_up};
  if (!report) return;
  event.ifname = name;
  // A link first seen up reports LinkAdded and then LinkUp, because was_up is false for an unknown
  // index.
  if (!known) {
    event.kind = NetEventKind::LinkAdded;
    handler(event);
  }
  if (now_up != was_up) {
    event.kind = now_up ? NetEventKind::LinkUp : NetEventKind::LinkDown;
    handler(event);
  }
}

void on_address(NetlinkWatch::State& s, const nlmsghdr* nh, bool report, const NetlinkWatch::Handler& handler) {
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
  // Addresses are reported but never stored. The dump asks only for links, so addresses that
  // already exist produce no events.
  if (!report || ifa->ifa_family != AF_INET) return;
  NetEvent event;
  event.kind = nh->nlmsg_type == RTM_NEWADDR ? NetEventKind::AddressAdded : NetEventKind::AddressRemoved;
  event.ifindex = static_cast<int>(ifa->ifa_index);
  uint32_t address = 0;
  uint32_t local = 0;
  std::string label;
  int len = static_cast<int>(IFA_PAYLOAD(nh));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if ((a->rta_type == IFA_ADDRESS || a->rta_type == IFA_LOCAL) && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      std::memcpy(a->rta_type == IFA_LOCAL ? &local : &address, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == IFA_LABEL) {
      const char* text = static_cast<const char*>(RTA_DATA(a));
      label.assign(text, strnlen(text, RTA_PAYLOAD(a)));
    }
  }
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point links.
  event.ipv4_be = local != 0 ? local : address;
  auto it = s.links.find(event.ifindex);
  // The name comes from the link map first, then from the kernel by index, and last from the
  // message's label.
  event.ifname = it != s.links.end() ? it->second.name : index_to_name(event.ifindex);
  if (event.ifname.empty()) event.ifname = label;
  handler(event);
}

// NLMSG_OK with the signs kept apart: the macro compares the unsigned length with an int.
bool message_fits(const nlmsghdr* nh, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
         nh->nlmsg_len <= static_cast<unsigned>(left);
}

void dispatch(NetlinkWatch::State& s, const char* buf, std::size_t n, const NetlinkWatch::Handler& handler) {
  int left = static_cast<int>(n);
  // NLMSG_NEXT lowers left by each message's aligned length, so the loop stops at the first
  // message that does not fit.
  for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf); message_fits(nh, left); nh = NLMSG_NEXT(nh, left)) {
    // Example: a dump reply carries seq 1 and only updates the map, while a notification with seq
    // 0 is reported.
    const bool report = nh->nlmsg_seq != kDumpSeq;
    switch (nh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) on_link(s, nh, report, handler);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) on_address(s, nh, report, handler);
        break;
      default:
        break;  // NLMSG_DONE, NLMSG_ERROR and anything else carry no change
    }
  }
}

// Runs on the worker thread. It ends when the stop event is set, on a poll error or on a receive
// error other than EINTR, EAGAIN and ENOBUFS.
void listen(const std::shared_ptr<NetlinkWatch::State>& s, const NetlinkWatch::Handler& handler) {
  EventObject& stop = *this_worker_stop_event();
  std::vector<char> buffer(kReceiveBufferBytes);
  char* buf = buffer.data();
  while (!stop.is_set()) {
    pollfd fds[] = {{s->fd, POLLIN, 0}, {stop.wait_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop wins over pending netlink data in the same poll round.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    sockaddr_nl from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(s->fd, buf, buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // ENOBUFS means the socket buffer overflowed and notifications were lost, so the link map
      // may be out of date.
      if (errno == ENOBUFS) {
        handler(NetEvent{});  // Overrun
      } else if (errno != EINTR && errno != EAGAIN) {
        return;
      }
      continue;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks for the network
    dispatch(*s, buf, static_cast<std::size_t>(n), handler);
  }
}

int request_link_dump(int fd) {
  struct {
    nlmsghdr nh;
    rtgenmsg gen;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = kDumpSeq;
  // AF_UNSPEC asks for links of every family. The reply carries kDumpSeq so that dispatch treats
  // it as the snapshot.
  req.gen.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return errno;
  }
  return 0;
}

}  // namespace

int network_interface_states(std::vector<NetInterfaceState>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errno;
  // getifaddrs lists an interface once per address, so the entries are merged by name.
  auto entry_for = [out](const char* name) -> NetInterfaceState& {
    for (auto& e : *out) {
      if (e.name == name) return e;
    }
    out->push_back(NetInterfaceState{name, false, false, false});
    return out->back();
  };
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterfaceState& e = entry_for(it->ifa_name);
    e.up = (it->ifa_flags & IFF_UP) != 0;
    e.running = (it->ifa_flags & IFF_RUNNING) != 0;
    // has_ipv4 is only ever set true, so any single IPv4 entry marks the interface.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) e.has_ipv4 = true;
  }
  ::freeifaddrs(list);
  return 0;
}

NetlinkWatch::~NetlinkWatch() { stop(); }

int NetlinkWatch::open() {
  // A State left with fd -1 is reused; a second open while one is live returns EALREADY.
  if (state_ != nullptr && state_->fd >= 0) return EALREADY;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // The snapshot of the links already present, so that their later changes read as changes.
  if (const int err = request_link_dump(fd); err != 0) {
    ::close(fd);
    return err;
  }
  if (state_ == nullptr) state_ = std::make_shared<State>();
  state_->fd = fd;
  return 0;
}

void NetlinkWatch::decode(const void* buf, std::size_t n, const Handler& handler) {
  // Works without open, creating the State lazily so that buffers can be fed straight to dispatch.
  if (state_ == nullptr) state_ = std::make_shared<State>();
  dispatch(*state_, static_cast<const char*>(buf), n, handler);
}

bool NetlinkWatch::start(Handler handler) {
  if (state_ == nullptr || state_->fd < 0 || worker_ != nullptr) return false;
  // The worker holds its own reference, so the State outlives this object if the worker lingers.
  std::shared_ptr<State> s = state_;
  worker_ = start_worker("netlink_watch", [s, handler = std::move(handler)] { listen(s, handler); });
  return worker_ != nullptr;
}

void NetlinkWatch::stop() {
  if (worker_ != nullptr) {
    const bool joined = stop_and_close(worker_, kStopBoundMs);
    worker_.reset();
    // A listener that did not end in time still holds the descriptor: leave it to the process end.
    if (!joined) {
      // Drops only this reference. The worker still owns the State and the descriptor.
      state_.reset();
      return;
    }
  }
  if (state_ != nullptr) {
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
  }
  state_.reset();
}

// False both before start and after the worker has finished by itself.
bool NetlinkWatch::running() const { return worker_ != nullptr && !worker_->finished(); }

}  // namespace platform
