// The bus driver between a device played by the test through the platform's device handle (as
// Norvex opens the bus node) and the test's own importer: the device's side is never held up by
// an importer that stops reading.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/device_io.h"
#include "platform/os/event.h"
#include "platform/os/paths.h"
#include "tests/support/busdriver_run.h"
#include "tests/support/busdriver_usbip_client.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr platform::Dword kPortStatus = 0x2A400C;
constexpr platform::Dword kPlugin = 0x2A4000;
constexpr std::size_t kRecordBuffer = 1 << 20;
// A 4 KiB answer per request, so that an importer that does not read falls behind quickly.
constexpr uint16_t kBigReply = 4096;

const Bytes kDeviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x09, 0x12, 0x55, 0x40, 0x41, 0x01, 0, 0, 0, 1};
const Bytes kConfiguration = {9, 2, 34, 0, 1, 1, 0, 0x80, 50,  //
                              9, 4, 0, 0, 1, 3, 0, 0, 0,       //
                              9, 0x21, 0x11, 0x01, 0, 1, 0x22, 10, 0,  //
                              7, 5, 0x81, 0x03, 8, 0, 10};

uint32_t be32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void le32(Bytes& o, uint32_t v) {
  for (int s = 0; s < 32; s += 8) o.push_back(static_cast<uint8_t>(v >> s));
}

class PlayedDevice {
 public:
  bool open(const std::string& path) {
    return platform::open_device(path, handle_) == 0;
  }
  platform::Dword control(platform::Dword code, const Bytes& input, Bytes& output) {
    platform::Dword returned = 0;
    output.assign(128, 0);
    const platform::Dword r = platform::device_io_control(*handle_, code, input, output, returned);
    output.resize(returned);
    return r;
  }
  // Answers every request waiting (GET_DESCRIPTOR from the descriptors above, anything else
  // with kBigReply bytes); the number answered. Each of the first `expected` requests is waited
  // for up to `wait_ms` (at least the first one), any further one only if it is there already.
  int answer_all(platform::Dword wait_ms, int expected = 1) {
    int n = 0;
    while (platform::wait_one(handle_->data(), n < expected ? wait_ms : 0) == platform::kWaitObject0) {
      Bytes buf(kRecordBuffer);
      platform::Dword got = 0;
      if (handle_->read_record(buf, got) != 0) break;
      buf.resize(got);
      const uint32_t length = be32(buf, 24);
      Bytes data;
      if (buf[41] == 6 && buf[43] == 1) data = kDeviceDescriptor;
      else if (buf[41] == 6 && buf[43] == 2) data = kConfiguration;
      else data.assign(kBigReply, 0xA5);
      if (data.size() > length) data.resize(length);
      Bytes reply;
      for (uint32_t w : {3u, be32(buf, 4), 0u, 0u, 0u, 0u, static_cast<uint32_t>(data.size()), 0u, 0u, 0u, 0u, 0u}) {
        le32(reply, w);
      }
      reply.insert(reply.end(), data.begin(), data.end());
      if (handle_->write_record(reply) != 0) break;
      ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<platform::DeviceHandle> handle_;
};

// Starts the driver, opens its node as Norvex does, plugs the device in and answers the driver's
// own descriptor requests.
void plug_in(const NorvexMachine& m, PlayedDevice& device) {
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "USB/IP server listening")) << read_file(m.path(kBusDriverOutput));
  ASSERT_TRUE(device.open(m.root() + "/run/corvala/devices/vbus0")) << read_file(m.path(kBusDriverOutput));
  Bytes out;
  ASSERT_EQ(device.control(kPortStatus, {}, out), 0u);
  ASSERT_EQ(out.size(), 128u);
  const Bytes plug = {0x01, 0x00, 0x01, 0x00, 0x09, 0x12, 0x55, 0x40, 0x41, 0x01, 2, 4, 0, 0, 0, 1};
  ASSERT_EQ(device.control(kPlugin, plug, out), 0u);
  // The driver reads the device's own descriptors: device, configuration head, configuration.
  int asked = 0;
  while (asked < 3) {
    const int n = device.answer_all(5000);
    ASSERT_GT(n, 0) << read_file(m.path(kBusDriverOutput));
    asked += n;
  }
  EXPECT_EQ(asked, 3);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "ready for export"));
}

TEST(DeviceSide, WithTheVhciOptionTheReadyDeviceIsHandedToTheHostControllersAttachFile) {
  NorvexMachine m;
  TempDir vhci;
  write_file(vhci / "status",
             "hub port sta spd dev      sockfd local_busid\n"
             "hs  0000 006 002 00010002 000003 1-2\n"
             "hs  0001 004 000 00000000 000000 0-0\n");
  write_file(vhci / "attach", "");
  auto driver = start_busdriver(m, {"--attach-vhci", "--vhci-dir", vhci / ""});
  PlayedDevice device;
  plug_in(m, device);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "import of 1-1 by vhci-hcd port 1"))
      << read_file(m.path(kBusDriverOutput));
  // "<port> <socket> <devid> <speed>": port 1 of the USB 2.0 hub, bus 1 device 1, full speed.
  const std::string line = read_file(vhci / "attach");
  EXPECT_EQ(line.substr(0, 2), "1 ") << line;
  EXPECT_EQ(line.substr(line.find(' ', 2)), " 65537 2") << line;
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

TEST(DeviceSide, AnImporterThatStopsReadingIsDroppedWhileTheDeviceKeepsBeingServed) {
  NorvexMachine m;
  auto driver = start_busdriver(m);
  PlayedDevice device;
  plug_in(m, device);
  Bytes out;

  UsbipClient importer;
  ASSERT_TRUE(importer.connect());
  ASSERT_EQ(importer.import("1-1"), std::optional<uint32_t>(0));
  // The importer keeps asking for 4 KiB at a time and never reads an answer; the device answers
  // everything at once, and its control calls are served all along.
  const uint8_t setup[8] = {0x80, 6, 0, 3, 0x09, 0x04, static_cast<uint8_t>(kBigReply), kBigReply >> 8};
  constexpr int kRoundRequests = 32;
  bool dropped = false;
  for (int round = 0; round < 2000 && !dropped; ++round) {
    // The round's requests are all answered before the next round asks again, however late the
    // driver forwards them, so that the URBs in flight stay below the driver's bound.
    for (int k = 0; k < kRoundRequests; ++k) importer.submit(0, 1, kBigReply, {}, setup);
    device.answer_all(200, kRoundRequests);
    ASSERT_EQ(device.control(kPortStatus, {}, out), 0u) << "round " << round;
    const std::string log = read_file(m.path(kBusDriverOutput));
    dropped = log.find("does not read its replies") != std::string::npos;
    ASSERT_EQ(log.find("URBs in flight"), std::string::npos) << "round " << round << "\n" << log;
  }
  EXPECT_TRUE(dropped) << read_file(m.path(kBusDriverOutput));
  EXPECT_TRUE(wait_for_text(m.path(kBusDriverOutput), "importer connection closed: it fell too far behind"));

  // The next importer finds the device as before.
  UsbipClient next;
  ASSERT_TRUE(next.connect());
  ASSERT_EQ(next.import("1-1"), std::optional<uint32_t>(0));
  const uint32_t seq = next.submit(0, 1, 18, {}, std::array<uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 18, 0}.data());
  device.answer_all(5000);
  auto r = next.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seqnum, seq);
  EXPECT_EQ(r->data, kDeviceDescriptor);
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

}  // namespace
