// Against the kernel, in this test program's own network namespace (tests/support/in_netns.sh):
// veth pairs on 192.0.2.0/24 (documentation addresses; nothing leaves the namespace).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "link/netwatch/network_adapter.h"
#include "link/netwatch/network_sink.h"
#include "link/pairing/pairing_session.h"
#include "platform/net/netlink_watch.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using platform::NetEvent;
using platform::NetEventKind;

// A kick or an event follows a netlink notification within microseconds; the bound is generous.
constexpr platform::Dword kKickBoundMs = 2000;
constexpr auto kEventBound = std::chrono::seconds(2);

constexpr auto kCarrierBound = std::chrono::seconds(2);
constexpr auto kCarrierPoll = std::chrono::milliseconds(10);

int ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()); }

// These tests change interfaces: they run only in a namespace of their own, which in_netns.sh
// gives them with nothing but its loopback (and what these tests leave behind).
bool in_own_namespace() {
  std::vector<platform::NetInterfaceState> list;
  if (platform::network_interface_states(&list) != 0) return false;
  for (const auto& n : list) {
    if (n.name != "lo" && n.name.rfind("nvx", 0) != 0) return false;
  }
  return true;
}

// A veth end reports its carrier a moment after both ends are up.
bool wait_running(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kCarrierBound;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<platform::NetInterfaceState> list;
    if (platform::network_interface_states(&list) != 0) return false;
    for (const auto& n : list) {
      if (n.name == name && n.up && n.running) return true;
    }
    std::this_thread::sleep_for(kCarrierPoll);
  }
  return false;
}

TEST(NetlinkWatchNetns, ReportsTheLifeOfAnInterface) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  std::mutex lock;
  std::condition_variable changed;
  std::vector<NetEvent> seen;
  platform::NetlinkWatch watch;
  ASSERT_EQ(watch.open(), 0);
  ASSERT_TRUE(watch.start([&](const NetEvent& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (e.ifname == "nvxwatch0") seen.push_back(e);
    changed.notify_all();
  }));
  auto wait_for = [&](NetEventKind kind) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kEventBound, [&] { return !seen.empty() && seen.back().kind == kind; });
  };
  ASSERT_EQ(ip("link add nvxwatch0 type veth peer name nvxwatch1"), 0);
  ASSERT_EQ(ip("addr add 192.0.2.11/24 dev nvxwatch0"), 0);
  ASSERT_EQ(ip("link set nvxwatch1 up"), 0);
  ASSERT_EQ(ip("link set nvxwatch0 up"), 0);
  ASSERT_TRUE(wait_for(NetEventKind::LinkUp));
  ASSERT_EQ(ip("link set nvxwatch0 down"), 0);
  ASSERT_EQ(ip("addr del 192.0.2.11/24 dev nvxwatch0"), 0);
  ASSERT_EQ(ip("link del nvxwatch0"), 0);
  EXPECT_TRUE(wait_for(NetEventKind::LinkRemoved));
  watch.stop();
  EXPECT_FALSE(watch.running());

  const uint32_t address_be = htonl(0xC000020Bu);  // 192.0.2.11
  const std::vector<NetEventKind> expected = {NetEventKind::LinkAdded,      NetEventKind::AddressAdded,
                                              NetEventKind::LinkUp,         NetEventKind::LinkDown,
                                              NetEventKind::AddressRemoved, NetEventKind::LinkRemoved};
  std::vector<NetEventKind> kinds;
  for (const NetEvent& e : seen) {
    kinds.push_back(e.kind);
    EXPECT_GT(e.ifindex, 0);
    if (e.kind == NetEventKind::AddressAdded || e.kind == NetEventKind::AddressRemoved) {
      EXPECT_EQ(e.ipv4_be, address_be);
    }
  }
  EXPECT_EQ(kinds, expected);
}

TEST(NetlinkWatchNetns, RecordedInterfaceTakenDownKicksTheControlLink) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_EQ(ip("link add nvxlink0 type veth peer name nvxlink1"), 0);
  ASSERT_EQ(ip("addr add 192.0.2.10/24 dev nvxlink0"), 0);
  ASSERT_EQ(ip("link set nvxlink1 up"), 0);
  ASSERT_EQ(ip("link set nvxlink0 up"), 0);
  ASSERT_TRUE(wait_running("nvxlink0"));
  PairingSession session;
  SoftDevice device;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  session.ctl_socket.attach(fds[0]);
  setConnectedInterface(session, "nvxlink0");
  testing_support::LogCapture log(ZELTO_DBG_PACKET);

  ASSERT_TRUE(create_network_sink(WatchedLink{session, device}));
  EXPECT_EQ(log.count("Registered network events handler successfully"), 1) << log.text();
  // An unrelated interface that comes and goes leaves the link alone.
  ASSERT_EQ(ip("link add nvxother0 type veth peer name nvxother1"), 0);
  ASSERT_EQ(ip("link del nvxother0"), 0);
  ASSERT_EQ(ip("link set nvxlink0 down"), 0);
  EXPECT_TRUE(session.ctl_socket.wait_readable(kKickBoundMs));
  EXPECT_TRUE(session.ctl_socket.kicked());
  release_network_sink();

  // The unrelated pair's changes found the link connected; taking the link down found it down.
  // (How many checks each change causes depends on how the kernel batches a veth pair's events.)
  EXPECT_GE(log.count("Found Adapter: Connected to Network"), 1) << log.text();
  EXPECT_GE(log.count("Found Adapter: Not Connected to Network"), 1) << log.text();
  EXPECT_EQ(log.count("CEventSink::UnRegisterNetworkEventsHandler:"), 1) << log.text();
  EXPECT_EQ(log.count("ERR"), 0) << log.text();

  ::close(fds[1]);
  EXPECT_EQ(ip("link del nvxlink0"), 0);
}

}  // namespace
