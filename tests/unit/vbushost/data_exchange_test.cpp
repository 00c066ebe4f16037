// The host side of the data connection on a real socket pair: after the plug-in and the connect
// debounce it enumerates the device, then lists its audio endpoints and prints the lsusb listing;
// the unplug marks the endpoints not present.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/unit/vbushost/fake_device.h"
#include "tools/vbus-host/audio_endpoints.h"
#include "tools/vbus-host/data_exchange.h"

using namespace vbus;
using vbus_test::Bytes;
using vbus_test::FakeDevice;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DataExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vbushost-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    options_.root = root_;
    options_.lsusb_path = root_ + "/lsusb.txt";
    log_.on_line = [this](const std::string& l) { lines_ += l + "\n"; };
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    std::filesystem::remove_all(root_);
  }

  // Passes records both ways until neither side has anything left to say.
  void pump(DataExchange& host) {
    vbus_test::pump_records(fds_[0], fds_[1], device_, [&host](std::span<const uint8_t> r) { host.record(r); });
  }

  PlugInRecord plugged() const {
    PlugInRecord p;
    p.vendor_id = 0x1209;
    p.product_id = 0x4055;
    p.device_release = 0x0141;
    p.interface_count = 4;
    p.port = 1;
    return p;
  }

  std::string root_;
  int fds_[2] = {-1, -1};
  Options options_;
  EventLog log_;
  std::string lines_;
  FakeDevice device_;
  uint64_t now_ = 5000;
};

}  // namespace

TEST_F(DataExchangeTest, EnumeratesAfterTheDebounceListsTheEndpointsAndUnplugMarksThemGone) {
  const std::string list = endpoint_list_path(root_);
  // A line of another device stays as it is.
  std::filesystem::create_directories(std::filesystem::path(list).parent_path());
  std::ofstream(list) << "render\tHeadset Earphone\tpresent\n";

  DataExchange host(log_, options_, [this] { return now_; });
  host.connected(fds_[0]);
  host.plugged(plugged());
  EXPECT_EQ(host.next_deadline(), now_ + options_.connect_debounce_ms);
  now_ += options_.connect_debounce_ms - 1;
  host.tick();
  pump(host);
  EXPECT_TRUE(device_.requests.empty());
  now_ += 1;
  host.tick();
  EXPECT_EQ(host.next_deadline(), now_ + options_.reply_timeout_ms);
  pump(host);
  ASSERT_EQ(host.enumerator().state(), Enumerator::State::kEnumerated) << lines_;
  EXPECT_FALSE(host.next_deadline());
  EXPECT_EQ(read_text(list),
            "render\tHeadset Earphone\tpresent\n"
            "render\tSpeakers (Corvala DeskPhone)\tpresent\n"
            "capture\tMicrophone (Corvala DeskPhone)\tpresent\n");

  const std::string lsusb = read_text(options_.lsusb_path);
  for (const char* part : {"Bus 001 Device 001: ID 1209:4055 Corvala DeskPhone\n", "  idProduct           0x4055\n",
                           "  iProduct            2 DeskPhone\n",
                           "AudioControl Interface Descriptor:", "        iTerminal           5 USB In\n",
                           "        tSamFreq[0]         16000\n", "        wMaxPacketSize      0x0020  1x 32 bytes\n",
                           "Report Descriptor: (length is 54)", "Item(Global): Report ID, data= [ 0x02 ] 2",
                           "Report 2 output: 256 bits (32 bytes)", "Language IDs: 0x0409\n"}) {
    EXPECT_NE(lsusb.find(part), std::string::npos) << part << "\n" << lsusb;
  }

  host.unplugged(1);
  EXPECT_EQ(read_text(list),
            "render\tHeadset Earphone\tpresent\n"
            "render\tSpeakers (Corvala DeskPhone)\tnotpresent\n"
            "capture\tMicrophone (Corvala DeskPhone)\tnotpresent\n");
  // Only this simulator's file is in the folder: the temporary file went by rename.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::filesystem::path(list).parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(DataExchangeTest, NoEnumerationWithoutTheOptionAndNoneOnAClosedConnection) {
  {
    Options off = options_;
    off.enumerate = false;
    DataExchange host(log_, off, [this] { return now_; });
    host.connected(fds_[0]);
    host.plugged(plugged());
    EXPECT_FALSE(host.next_deadline());
    now_ += 1000;
    host.tick();
    pump(host);
    EXPECT_TRUE(device_.requests.empty());
  }
  {
    // The device side goes away in the middle: the enumeration fails and lists nothing.
    device_.silent_on = [](const SubmitRequest& r) { return r.seqnum == 4; };
    DataExchange host(log_, options_, [this] { return now_; });
    host.connected(fds_[0]);
    host.plugged(plugged());
    now_ += options_.connect_debounce_ms;
    host.tick();
    pump(host);
    host.disconnected();
    EXPECT_EQ(host.enumerator().state(), Enumerator::State::kFailed);
    EXPECT_NE(lines_.find("{\"event\":\"enumeration_failed\",\"reason\":\"the data connection closed\","
                          "\"request\":\"GET_DESCRIPTOR(configuration, 208)\",\"checks_failed\":0}"),
              std::string::npos)
        << lines_;
    EXPECT_FALSE(std::filesystem::exists(endpoint_list_path(root_)));
  }
}
