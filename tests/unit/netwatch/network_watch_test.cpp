// The watcher's decisions, fed with made-up events and a made-up network list.
#include "link/netwatch/network_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/pairing_session.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

using platform::NetEvent;
using platform::NetEventKind;
using platform::NetInterfaceState;

// All three flags set, the entry that the checks below report as connected; each case that clears
// one of them, whichever it is, gets "Not Connected to Network".
constexpr NetInterfaceState kConnected{"eth9", true, true, true};
// Same name as kConnected, so a recorded link on this name finds that entry in any list that holds
// it.
constexpr const char* kRecorded = "eth9";

// Lines whose text ends with `tail`, so that a line is told from its longer relatives.
int lines_ending(testing_support::LogCapture& log, const std::string& tail) {
  // Unlike log.count, which matches anywhere, a tail such as "Connected to Network" would also
  // count lines ending in "Not Connected to Network", so the cases give enough of the tail to pick
  // out one line.
  int n = 0;
  for (const std::string& l : log.lines()) {
    // The size guard comes first because `l.size() - tail.size()` is unsigned and would wrap for a
    // line shorter than the tail.
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

// The control socket as the session thread holds it, with the peer's end kept by the test, in a
// fresh pairing session beside a fresh soft device.
class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_socket(); }
  void TearDown() override {
    // Replaces the source a test installed; those sources capture the fixture or a loop's case by
    // reference.
    set_network_list_source({});
    if (peer_ >= 0) ::close(peer_);
  }
  // Called again for every table case, so kicked() reports only what the current case did to a new
  // socket pair.
  void fresh_socket() {
    pairing_.ctl_socket.close();
    if (peer_ >= 0) ::close(peer_);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    pairing_.ctl_socket.attach(fds[0]);
    // The test holds the other end, which is closed here on the next call or in TearDown.
    peer_ = fds[1];
  }
  // The list is copied into the source, so every listing in a case returns the same entries and 0.
  static void use_list(std::vector<NetInterfaceState> list) {
    set_network_list_source([list](std::vector<NetInterfaceState>* out) {
      *out = list;
      return 0;
    });
  }
  // The link the watcher looks at: this test's pairing session and device.
  WatchedLink watched() { return WatchedLink{pairing_, device_}; }

  PairingSession pairing_;
  SoftDevice device_;
  int peer_ = -1;
};

// One event fed to a new sink, the network list its check will see, and the outcome: whether the
// control socket was kicked and which log lines appear.
struct DecisionCase {
  const char* name;
  const char* recorded;  // nullptr: no link up
  NetEvent event;
  std::vector<NetInterfaceState> networks;
  bool kicked;
  std::vector<const char*> lines;   // each present once
  std::vector<const char*> absent;  // none present
};

TEST_F(NetworkWatchTest, EventsEndTheSessionOnlyWhenTheRecordedAdapterIsLost) {
  // Fixes the device state that the cases' "Terminate the connection (soft_device_state 0)" lines
  // report.
  device_.Soft_device_state.store(NOT_INITIALIZED);
  // A second connected adapter, so the walk must pass over entries other than the recorded one.
  const NetInterfaceState other{"eth8", true, true, true};
  // Events are {kind, interface index, name, IPv4 address}; the index is logged as the first field
  // of a GUID, so index 7 shows as {00000007-0000-...}. Only a missing or unconnected recorded
  // adapter kicks. "ETH9" against "eth9" is not found, and an Overrun event re-checks as well.
  const DecisionCase cases[] = {
      {"recorded adapter goes down",
       kRecorded,
       {NetEventKind::LinkDown, 7, "eth9", 0},
       {other, {"eth9", false, false, true}},
       true,
       {"Network connectivity changed : {00000007-0000-0000-0000-000000000000} to 00000000 (network disconnected)\r",
        "Adapter Id\t: eth9 ", "Found the Adapter", "Found Adapter: Not Connected to Network"},
       {"Adapter Not Found"}},
      {"recorded adapter loses its carrier",
       kRecorded,
       {NetEventKind::LinkDown, 7, "eth9", 0},
       {{"eth9", true, false, true}},
       true,
       {"Found Adapter: Not Connected to Network"},
       {}},
      {"recorded adapter loses its address",
       kRecorded,
       {NetEventKind::AddressRemoved, 7, "eth9", 0x0A02000C},
       {{"eth9", true, true, false}},
       true,
       {"Network property changed : {00000007-0000-0000-0000-000000000000} - NLM_NETWORK_PROPERTY_CHANGE_CONNECTION\r",
        "Found Adapter: Not Connected to Network"},
       {}},
      {"recorded adapter removed",
       kRecorded,
       {NetEventKind::LinkRemoved, 7, "eth9", 0},
       {other},
       true,
       {"Network deleted : {00000007-0000-0000-0000-000000000000}\r", "Adapter Not Found",
        "Terminate the connection (soft_device_state 0)"},
       {"Found the Adapter"}},
      {"another adapter goes down",
       kRecorded,
       {NetEventKind::LinkDown, 3, "eth8", 0},
       {{"eth8", false, false, true}, kConnected},
       false,
       {"Adapter Id\t: eth8 ", "Adapter Id\t: eth9 ", "Found Adapter: Connected to Network",
        "Norvex: Connected to Network"},
       {"Terminate the connection"}},
      {"another adapter gains an address",
       kRecorded,
       {NetEventKind::AddressAdded, 3, "eth8", 0x0A02000D},
       {other, kConnected},
       false,
       {"Found Adapter: Connected to Network"},
       {}},
      {"another adapter comes up connected: no check",
       kRecorded,
       {NetEventKind::LinkUp, 3, "eth8", 0},
       {other, kConnected},
       false,
       {"to 00000020 (IPv4 local connectivity)\r"},
       {"Adapter Id", "Found"}},
      {"an adapter is added: only logged",
       kRecorded,
       {NetEventKind::LinkAdded, 4, "eth7", 0},
       {kConnected},
       false,
       {"Network added : {00000004-0000-0000-0000-000000000000}\r"},
       {"Adapter Id"}},
      {"recorded name differs only in letter case",
       "ETH9",
       {NetEventKind::AddressAdded, 3, "eth8", 0},
       {kConnected},
       true,
       {"Adapter Not Found"},
       {"Found the Adapter"}},
      {"no adapter recorded, link down",
       nullptr,
       {NetEventKind::LinkDown, 7, "eth9", 0},
       {{"eth9", false, false, true}},
       false,
       {"adap_id is Null : Not yet paired.."},
       {"Adapter Id", "Not Found"}},
      {"no adapter recorded, address change",
       nullptr,
       {NetEventKind::AddressRemoved, 7, "eth9", 0},
       {kConnected},
       false,
       {"adap_id is Null : Not yet paired..."},
       {"Adapter Id"}},
      {"events were lost: re-check",
       kRecorded,
       {NetEventKind::Overrun, 0, "", 0},
       {{"eth9", true, true, false}},
       true,
       {"Found Adapter: Not Connected to Network"},
       {}},
  };
  // Each case gets a new socket, its own list and record, its own log capture so counts cover that
  // case alone, and a new sink.
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_socket();
    use_list(c.networks);
    setConnectedInterface(pairing_, c.recorded);
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    CEventSink sink(watched());
    sink.on_net_event(watched(), c.event);
    EXPECT_EQ(pairing_.ctl_socket.kicked(), c.kicked);
    // Exactly once, so a line written twice for one event fails as well as a missing one.
    for (const char* line : c.lines) EXPECT_EQ(lines_ending(log, line), 1) << line << "" << log.text();
    for (const char* text : c.absent) EXPECT_EQ(log.count(text), 0) << text << "" << log.text();
    // No case, kicked or not, may write an error line.
    EXPECT_EQ(log.count("ERR"), 0) << log.text();
  }
}

TEST_F(NetworkWatchTest, ConnectivityOtherThanDisconnectedNeverChecks) {
  // The recorded adapter has all flags clear, so any check that runs finds it not connected and
  // kicks.
  use_list({{"eth9", false, false, false}});
  setConnectedInterface(pairing_, kRecorded);
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  CEventSink sink(watched());
  // A connectivity value other than disconnected returns kSOk without listing networks: no
  // "Adapter Id" line and no kick.
  EXPECT_EQ(sink.NetworkConnectivityChanged(watched(), Guid{}, NLM_CONNECTIVITY_IPV4_SUBNET), kSOk);
  EXPECT_FALSE(pairing_.ctl_socket.kicked());
  EXPECT_EQ(log.count("Adapter Id"), 0);
  EXPECT_EQ(sink.NetworkConnectivityChanged(watched(), Guid{}, NLM_CONNECTIVITY_DISCONNECTED), kSOk);
  EXPECT_TRUE(pairing_.ctl_socket.kicked());
  // Every kind of property change checks, whatever its flags.
  for (uint32_t change : {1u, 2u, 4u, 8u, 16u, 3u}) {
    const int before = log.count("Adapter Id");
    sink.NetworkPropertyChanged(watched(), Guid{}, change);
    EXPECT_EQ(log.count("Adapter Id"), before + 1) << change;
  }
}

// The source clears the record while listing, so the walk finds a connected adapter but no record
// to compare it with.
TEST_F(NetworkWatchTest, RecordClearedDuringTheWalkLeavesTheSocketAlone) {
  set_network_list_source([this](std::vector<NetInterfaceState>* out) {
    setConnectedInterface(pairing_, nullptr);  // the link closes while the networks are being listed
    *out = {kConnected};
    return 0;
  });
  setConnectedInterface(pairing_, kRecorded);
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  // kNetStatusNoAdapter wins over the connected entry, and the "Terminate the connection" line is
  // written without a kick.
  EXPECT_EQ(checkNetworkStatus(watched()), kNetStatusNoAdapter);
  EXPECT_EQ(log.count("Not Connected to Network, Terminate the connection"), 1);
  EXPECT_EQ(lines_ending(log, "Norvex: adap_id is Null"), 1);

  // Recorded again, but the source clears it once more during the sink's listing; the sink then
  // waits instead of kicking.
  setConnectedInterface(pairing_, kRecorded);
  CEventSink sink(watched());
  sink.NetworkPropertyChanged(watched(), Guid{}, NLM_NETWORK_PROPERTY_CHANGE_CONNECTION);
  EXPECT_EQ(log.count("Waiting for connection: adap_id is null"), 1);
  EXPECT_FALSE(pairing_.ctl_socket.kicked());
}

// Each list outcome maps to a status and a closing log line; the direct calls to
// checkNetworkStatus never kick, as the check after the loop shows.
TEST_F(NetworkWatchTest, CheckResults) {
  device_.Soft_device_state.store(NOT_INITIALIZED);
  struct Case {
    const char* recorded;
    std::vector<NetInterfaceState> networks;
    int list_error;
    int32_t result;
    const char* line;
  };
  const Case cases[] = {
      {kRecorded, {kConnected}, 0, kNetStatusConnected, "Norvex: Connected to Network"},
      {kRecorded,
       {{"eth9", true, true, false}},
       0,
       kNetStatusNotConnected,
       "Terminate the connection (soft_device_state 0)"},
      {kRecorded, {{"lo", true, true, true}}, 0, kNetStatusNotFound, "Terminate the connection (soft_device_state 0)"},
      {kRecorded, {}, 0, kNetStatusNotFound, "Norvex: No networks found"},
      {kRecorded, {kConnected}, EMFILE, kNetStatusNotFound, "GetNetworks failed"},
      {nullptr, {kConnected}, 0, kNetStatusNoAdapter, "Norvex: adap_id is Null"},
  };
  // The source refers to the case through the loop reference; the next iteration replaces it
  // before that reference changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    set_network_list_source([&c](std::vector<NetInterfaceState>* out) {
      *out = c.networks;
      // With EMFILE the connected list is still returned, yet the expected result is
      // kNetStatusNotFound: a failed listing outweighs the entries.
      return c.list_error;
    });
    setConnectedInterface(pairing_, c.recorded);
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    EXPECT_EQ(checkNetworkStatus(watched()), c.result);
    EXPECT_EQ(lines_ending(log, c.line), 1) << log.text();
  }
  // Checked once, after all cases, on the socket made in SetUp.
  EXPECT_FALSE(pairing_.ctl_socket.kicked());
}

TEST_F(NetworkWatchTest, SocketAlreadyGoneGivesOneErrorLine) {
  // With the control socket closed and an empty list, the check fails and the kick that follows
  // has no socket to write to.
  pairing_.ctl_socket.close();
  use_list({});
  setConnectedInterface(pairing_, kRecorded);
  testing_support::LogCapture log(ZELTO_DBG_ERR);
  CEventSink sink(watched());
  sink.NetworkPropertyChanged(watched(), Guid{}, NLM_NETWORK_PROPERTY_CHANGE_NAME);
  const std::string expected = "CEventSink::NetworkPropertyChanged:";
  ASSERT_EQ(log.count("ERR"), 1) << log.text();
  EXPECT_EQ(log.count(expected), 1) << log.text();
  // The error line carries ENOTSOCK, the error of a kick on the closed socket.
  EXPECT_EQ(log.count(" Error " + std::to_string(ENOTSOCK)), 1) << log.text();
}

}  // namespace
