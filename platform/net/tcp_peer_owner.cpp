#include "platform/net/tcp_peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Room for one answer: a netlink header, an inet_diag_msg and its attributes.
constexpr std::size_t kAnswerBytes = 8192;

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

int fail(int* err, int value) {
  if (err != nullptr) *err = value;
  return value;
}

// The four words of an address as sock_diag takes it: an IPv4 address in the first word, or
// (IPv6) as the v4-mapped address ::ffff:a.b.c.d.
constexpr uint32_t kV4MappedMarker = 0x0000ffff;
constexpr std::size_t kV4MappedMarkerWord = 2;
constexpr std::size_t kV4MappedAddressWord = 3;

void diag_address(int family, const in_addr& a, __be32 out[4]) {
  if (family == AF_INET) {
    out[0] = a.s_addr;
    return;
  }
  out[kV4MappedMarkerWord] = htonl(kV4MappedMarker);
  out[kV4MappedAddressWord] = a.s_addr;
}

// Looks up the socket of `theirs` connected to `mine` among the sockets of `family`; sets `owner`
// when found. 0 or an errno value.
int look_up(int family, const sockaddr_in& theirs, const sockaddr_in& mine, TcpPeerOwner& owner) {
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return errno;
  // The peer's socket seen from its own side: its address is the source, ours the destination.
  Request q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.body.sdiag_family = static_cast<uint8_t>(family);
  q.body.sdiag_protocol = IPPROTO_TCP;
  q.body.idiag_states = ~0U;
  q.body.id.idiag_sport = theirs.sin_port;
  q.body.id.idiag_dport = mine.sin_port;
  diag_address(family, theirs.sin_addr, q.body.id.idiag_src);
  diag_address(family, mine.sin_addr, q.body.id.idiag_dst);
  q.body.id.idiag_if = 0;
  q.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    const int e = errno;
    close(diag);
    return e;
  }
  alignas(nlmsghdr) char answer[kAnswerBytes];
  ssize_t n;
  do {
    n = recv(diag, answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  const int recv_errno = errno;
  close(diag);
  if (n < 0) return recv_errno;
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: no such socket here.
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error != 0 && e->error != -ENOENT) return -e->error;
      return 0;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    owner.on_this_machine = true;
    if (m->idiag_state != TCP_TIME_WAIT && m->idiag_state != TCP_CLOSE) owner.uid = m->idiag_uid;
    return 0;
  }
  return 0;
}

}  // namespace

TcpPeerOwner tcp_peer_owner(int fd, int* err) {
  TcpPeerOwner owner;
  fail(err, 0);
  sockaddr_in mine{};
  sockaddr_in theirs{};
  socklen_t len = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
    fail(err, errno);
    return owner;
  }
  len = sizeof theirs;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
    fail(err, errno);
    return owner;
  }
  if (mine.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    fail(err, EAFNOSUPPORT);
    return owner;
  }
  // The peer's socket may be an IPv6 one that reached this IPv4 socket through a v4-mapped
  // address: its kernel entry is then an IPv6 one.
  for (const int family : {AF_INET, AF_INET6}) {
    const int e = look_up(family, theirs, mine, owner);
    if (e != 0) {
      fail(err, e);
      return owner;
    }
    if (owner.on_this_machine) return owner;
  }
  return owner;
}

}  // namespace platform
