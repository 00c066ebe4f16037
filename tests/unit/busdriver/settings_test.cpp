// Where the USB/IP server listens and whom it lets in, as the machine's settings say.
#include "busdriver/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/busdriver_run.h"
#include "tests/support/busdriver_usbip_client.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace busdriver;
using namespace testing_support;

namespace {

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
      {std::string("10.0.0.0/24\0" "127.0.0.1", 21), addr(10, 0, 0, 200), true},
      {"0.0.0.0/0", addr(203, 0, 113, 1), true},
  };
  for (const auto& c : cases) {
    std::vector<PeerRange> ranges;
    std::string bad;
    ASSERT_TRUE(parse_peers(c.text, ranges, bad)) << c.text << " " << bad;
    EXPECT_EQ(peer_allowed(ranges, c.peer), c.allowed) << c.text;
  }
  for (const char* wrong : {"127.0.0.1/33", "localhost", "1.2.3", "1.2.3.4/", "1.2.3.4/x", "300.1.1.1"}) {
    std::vector<PeerRange> ranges;
    std::string bad;
    EXPECT_FALSE(parse_peers(wrong, ranges, bad)) << wrong;
    EXPECT_EQ(bad, wrong);
  }
}

TEST(BusDriverSettings, TheServerListensWhereTheSettingsSayAndRefusesPeersNotAllowed) {
  NorvexMachine m;
  m.machine_settings(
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
  ASSERT_TRUE(list.has_value()) << read_file(m.path(kBusDriverOutput));
  EXPECT_TRUE(list->empty());
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

TEST(BusDriverSettings, UnusableSettingsAreReportedAndTheDefaultsKept) {
  NorvexMachine m;
  m.machine_settings(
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
  UsbipClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", 3240, "127.0.0.9"));
  EXPECT_TRUE(c.list().has_value());
}

}  // namespace
