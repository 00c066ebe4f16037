// Whether the USB/IP server listens at all, where, and whom it lets in, as the machine's settings
// say: importers on this machine are let in by their user too, never for their address alone.
#include "busdriver/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "busdriver/importer_admission.h"

#include "tests/support/busdriver_run.h"
#include "tests/support/busdriver_usbip_client.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace busdriver;
using namespace testing_support;

namespace {

// Serves as a uid in the admission table and, through usbip_list_as, as both the uid and the gid
// of the usbip run.
constexpr uint32_t kNobody = 65534;  // nobody, whose own group is nogroup (65534)

// Debian's usbip tool asking for the device list, run as `uid` (and its own group, no others).
std::string usbip_list_as(uint32_t uid) {
  // The same number is used for --reuid and --regid, so 0 runs the tool as root:root and kNobody
  // as 65534:65534. --clear-groups drops every supplementary group, so only the primary group can
  // make the user a member. 2>&1 folds the tool's errors into the returned text.
  const std::string id = std::to_string(uid);
  return command_output("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups usbip list -r 127.0.0.1 2>&1");
}

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

TEST(PeerList, AddressesAndRangesAreParsedAndMatched) {
  struct Case {
    std::string text;
    uint32_t peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.0/8", addr(127, 0, 0, 1), true},
      {"127.0.0.0/8", addr(127, 9, 8, 7), true},
      {"127.0.0.0/8", addr(128, 0, 0, 1), false},
      {"192.0.2.7", addr(192, 0, 2, 7), true},
      {"192.0.2.7", addr(192, 0, 2, 8), false},
      {"192.0.2.7, 127.0.0.1", addr(127, 0, 0, 1), true},
      {std::string("10.0.0.0/24\0"
                   "127.0.0.1",
                   21),
       addr(10, 0, 0, 200), true},
      {"0.0.0.0/0", addr(203, 0, 113, 1), true},
  };
  for (const auto& c : cases) {
    std::vector<PeerRange> ranges;
    std::string bad;
    ASSERT_TRUE(parse_peers(c.text, ranges, bad)) << c.text << " " << bad;
    EXPECT_EQ(peer_allowed(ranges, c.peer), c.allowed) << c.text;
  }
  // Each text holds a single entry, so the entry reported in `bad` is the whole text. The texts
  // are a prefix over 32, a host name, three octets, an empty prefix, a non-numeric prefix and an
  // octet over 255.
  for (const char* wrong : {"127.0.0.1/33", "localhost", "1.2.3", "1.2.3.4/", "1.2.3.4/x", "300.1.1.1"}) {
    std::vector<PeerRange> ranges;
    std::string bad;
    EXPECT_FALSE(parse_peers(wrong, ranges, bad)) << wrong;
    EXPECT_EQ(bad, wrong);
  }
}

TEST(BusDriverSettings, TheServerListensWhereTheSettingsSayAndRefusesPeersNotAllowed) {
  NorvexMachine m;
  // dword 00000ccc is 3276, as the listening line awaited below confirms.
  m.machine_settings(std::string(kUsbipExportSetting) +
                     "\"USBIP_LISTEN_ADDRESS\"=\"127.0.0.3\"\n"
                     "\"USBIP_ALLOWED_PEERS\"=\"127.0.0.5, 127.0.0.6\"\n"
                     "\"USBIP_PORT\"=dword:00000ccc\n");
  auto driver = start_busdriver(m);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "USB/IP server listening on 127.0.0.3:3276"))
      << read_file(m.path(kBusDriverOutput)) << read_file(m.output_path());
  UsbipClient c;
  EXPECT_FALSE(c.connect("127.0.0.1", 3276));
  EXPECT_FALSE(c.connect("127.0.0.3", 3240));
  ASSERT_TRUE(c.connect("127.0.0.3", 3276, "127.0.0.1"));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(wait_for_text(m.path(kBusDriverOutput), "refused: the address is not allowed"));
  ASSERT_TRUE(c.connect("127.0.0.3", 3276, "127.0.0.6"));
  const auto list = c.list();
  // Only the driver is started here, with no session plugging a device, so the allowed peer gets
  // an empty list.
  ASSERT_TRUE(list.has_value()) << read_file(m.path(kBusDriverOutput));
  EXPECT_TRUE(list->empty());
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

TEST(BusDriverSettings, UnusableSettingsAreReportedAndTheDefaultsKept) {
  NorvexMachine m;
  m.machine_settings(std::string(kUsbipExportSetting) +
                     "\"USBIP_LISTEN_ADDRESS\"=\"everywhere\"\n"
                     "\"USBIP_ALLOWED_PEERS\"=\"127.0.0.1 nobody\"\n"
                     "\"USBIP_PORT\"=dword:00010000\n");
  auto driver = start_busdriver(m);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "USB/IP server listening on 127.0.0.1:3240"))
      << read_file(m.path(kBusDriverOutput));
  const std::string out = read_file(m.path(kBusDriverOutput));
  EXPECT_NE(out.find("USBIP_LISTEN_ADDRESS \"everywhere\" is no IPv4 address"), std::string::npos) << out;
  EXPECT_NE(out.find("USBIP_ALLOWED_PEERS entry \"nobody\" is not an address"), std::string::npos) << out;
  EXPECT_NE(out.find("USBIP_PORT 65536 is out of range"), std::string::npos) << out;
  // The default peers: this machine's own loopback address, not every address of 127/8.
  UsbipClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", 3240, "127.0.0.9"));
  EXPECT_TRUE(c.closed_by_peer());
  // The expected line carries this connection's own source port, so an earlier refusal cannot
  // satisfy the wait.
  EXPECT_TRUE(wait_for_text(m.path(kBusDriverOutput),
                            "127.0.0.9:" + std::to_string(c.local_port()) + " refused: the address is not allowed"))
      << read_file(m.path(kBusDriverOutput));
  // The same client opens a fresh connection after the peer closed the last one.
  ASSERT_TRUE(c.connect("127.0.0.1", 3240, "127.0.0.1"));
  EXPECT_TRUE(c.list().has_value()) << read_file(m.path(kBusDriverOutput));
}

// Who may import, as a table: the address first, then, for a peer on this machine, its user.
TEST(ImporterAdmission, AnImporterOnThisMachineNeedsAnAllowedAddressAndAUserOfTheBusNode) {
  // in_group treats only uid 1000 as a member. `here` marks the peer's socket as found on this
  // machine, with a uid or none. PeerOwner{} is a peer not found locally.
  std::vector<PeerRange> allowed;
  std::string bad;
  ASSERT_TRUE(parse_peers("127.0.0.1, 192.0.2.0/24", allowed, bad));
  constexpr uint32_t kMember = 1000, kStranger = 1001;
  const auto in_group = [](uint32_t uid) { return uid == kMember; };
  const auto here = [](std::optional<uint32_t> uid) { return PeerOwner{true, uid}; };
  struct Case {
    const char* name;
    uint32_t address;
    PeerOwner owner;
    Admission expected;
  } cases[] = {
      {"root on loopback", addr(127, 0, 0, 1), here(0), Admission::kAllowed},
      {"a member of the group on loopback", addr(127, 0, 0, 1), here(kMember), Admission::kAllowed},
      {"another local user on loopback", addr(127, 0, 0, 1), here(kStranger), Admission::kUserNotAllowed},
      {"nobody on loopback", addr(127, 0, 0, 1), here(kNobody), Admission::kUserNotAllowed},
      {"a loopback socket already gone", addr(127, 0, 0, 1), here(std::nullopt), Admission::kOwnerUnknown},
      {"a loopback peer not found here", addr(127, 0, 0, 1), PeerOwner{}, Admission::kOwnerUnknown},
      {"root from a loopback address not allowed", addr(127, 0, 0, 2), here(0), Admission::kAddressNotAllowed},
      {"another machine, allowed", addr(192, 0, 2, 7), PeerOwner{}, Admission::kAllowed},
      {"another machine, not allowed", addr(198, 51, 100, 7), PeerOwner{}, Admission::kAddressNotAllowed},
      {"a local user through an allowed address of this machine", addr(192, 0, 2, 1), here(kStranger),
       Admission::kUserNotAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_importer(allowed, c.address, c.owner, in_group), c.expected) << c.name;
  }
  // The refusal names the uid and the group passed in, here 1001 and corvala.
  EXPECT_EQ(refusal_text(Admission::kUserNotAllowed, here(kStranger), "corvala"),
            "its user (uid 1001) is neither root nor in the group corvala");
}

// By default nothing listens: the device goes to the local vhci-hcd, never to a TCP importer.
TEST(BusDriverSettings, WithoutTheExportSettingNothingListens) {
  NorvexMachine m;
  auto driver = start_busdriver(m);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), kBusDriverReady)) << read_file(m.path(kBusDriverOutput));
  EXPECT_NE(read_file(m.path(kBusDriverOutput)).find("no USB/IP server (USBIP_EXPORT is off)"), std::string::npos)
      << read_file(m.path(kBusDriverOutput));
  UsbipClient c;
  EXPECT_FALSE(c.connect("127.0.0.1", 3240));
  // Run as root, so a refusal by user cannot explain the missing header; nothing is listening.
  const std::string usbip = usbip_list_as(0);
  EXPECT_EQ(usbip.find("Exportable USB devices"), std::string::npos) << usbip;
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

// With the export on, an importer on this machine is let in by its user: root and the members of
// the app's users' group, not any other local account (Debian's usbip tool run as nobody).
TEST(BusDriverSettings, AnImporterOfALocalUserOutsideTheGroupIsRefused) {
  // In the third case nobody's primary group, 65534, is named as the users' group. Since
  // usbip_list_as clears every supplementary group, the admission must count the primary group.
  struct Case {
    const char* name;
    const char* group_setting;
    uint32_t uid;
    bool allowed;
  } cases[] = {
      {"root", "", 0, true},
      {"nobody, outside the group", "", kNobody, false},
      {"nobody, whose own group is the users' group", "\"USERS_GROUP\"=\"nogroup\"\n", kNobody, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NorvexMachine m;
    m.machine_settings(std::string(kUsbipExportSetting) + c.group_setting);
    auto driver = start_busdriver(m);
    ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "USB/IP server listening on 127.0.0.1:3240"))
        << read_file(m.path(kBusDriverOutput));
    const std::string usbip = usbip_list_as(c.uid);
    // The text stops before the group's name, so it matches whichever group the settings name.
    const std::string refusal =
        "refused: its user (uid " + std::to_string(c.uid) + ") is neither root nor in the group";
    if (c.allowed) {
      EXPECT_TRUE(wait_for_text(m.path(kBusDriverOutput), "device list asked by 127.0.0.1"))
          << usbip << read_file(m.path(kBusDriverOutput));
    } else {
      EXPECT_TRUE(wait_for_text(m.path(kBusDriverOutput), refusal)) << usbip << read_file(m.path(kBusDriverOutput));
      EXPECT_EQ(read_file(m.path(kBusDriverOutput)).find("device list asked"), std::string::npos);
    }
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(), 0);
    const std::string out = read_file(m.path(kBusDriverOutput));
    // Once the driver has exited, the refusal must appear for the refused case only, never for
    // root or for the nogroup member.
    EXPECT_EQ(out.find(refusal) != std::string::npos, !c.allowed) << out;
  }
}

}  // namespace
