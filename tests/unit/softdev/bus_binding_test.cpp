/*
 * Tests the bus binding: the exact bytes of the plug-in and unplug records, the product id chosen
 * from the playback mode and the two sample rates, and how the session's plug-in record is filled
 * from settings and the soft device. The later tests start vbus-host child processes inside a
 * scoped machine folder. They let zelto_load_usb_device find the first node with a matching
 * hardware id, plug in and unplug, and read the simulator's JSON-lines event file to see what
 * reached the bus. Failing paths must leave the open descriptor count unchanged and log their
 * expected lines.
 */
#include "softdev/usbip/bus_binding.h"
#include "softdev/soft_device.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/usbip/bus_presence.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::ChildProcess;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedMachine;

// ---------------------------------------------------------------------------------------------
// Records

TEST(VbusRecords, PlugInRecordGoldenBytes) {
  // A record paired with its exact wire bytes; each case is checked both by encoding and by
  // decoding.
  struct Case {
    VbusPlugInRecord record;
    Bytes bytes;
  };
  // In the second case, 0x11223344 goes out as 44 33 22 11, so multi-byte fields are written low
  // byte first.
  const Case cases[] = {
      // What the session sends (vendor 0x1209, 16 kHz both ways, port 5).
      {{0x00010001, 0x1209, 0x0047, 0x0141, 2, 4, 0, 0, 0, 5},
       {0x01, 0x00, 0x01, 0x00, 0x09, 0x12, 0x47, 0x00, 0x41, 0x01, 0x02, 0x04, 0x00, 0x00, 0x00, 0x05}},
      // Every byte different, so that a moved or swapped field shows.
      {{0x11223344, 0x5566, 0x7788, 0x99AA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x7F},
       {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0xAA, 0x99, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x7F}},
  };
  for (const auto& c : cases) {
    const auto encoded = encode_vbus_plugin_record(c.record);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
    // The decoder takes a fixed-extent span of kVbusPlugInRecordSize bytes, built here from the
    // vector's data.
    EXPECT_EQ(decode_vbus_plugin_record(
                  std::span<const uint8_t, kVbusPlugInRecordSize>(c.bytes.data(), kVbusPlugInRecordSize)),
              c.record);
  }
}

TEST(VbusRecords, UnplugRecordGoldenBytes) {
  // The unplug record is four bytes: the port, then three zero bytes.
  const auto encoded = encode_vbus_unplug_record(VbusUnplugRecord{0x7E});
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), (Bytes{0x7E, 0x00, 0x00, 0x00}));
  // Only the first byte is read as the port, so the 0xFF padding still decodes to port 3.
  const uint8_t wire[] = {0x03, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decode_vbus_unplug_record(wire).port, 3);
}

// ---------------------------------------------------------------------------------------------
// Product id

TEST(VbusProductId, FollowsModeAndRatePair) {
  struct Case {
    uint32_t playback_mode, pb_rate, cp_rate;
    uint16_t product_id;
  };
  // In mode 1, every rate pair gives USB_PID_PLAYBACK. In mode 0, only the four pairs of 48000 and
  // 16000 get their own ids, and any other pair, zero rates or mode 2 gives 0x4055.
  const Case cases[] = {
      {1, 48000, 48000, USB_PID_PLAYBACK},
      {1, 16000, 16000, USB_PID_PLAYBACK},
      {1, 44100, 8000, USB_PID_PLAYBACK},
      {0, 48000, 48000, 0x0046},
      {0, 48000, 16000, 0x0048},
      {0, 16000, 16000, 0x0047},
      {0, 16000, 48000, 0x0049},
      {0, 44100, 16000, 0x4055},
      {0, 16000, 44100, 0x4055},
      {0, 32000, 32000, 0x4055},
      {0, 0, 0, 0x4055},
      {2, 48000, 48000, 0x4055},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vbus_product_id(c.playback_mode, c.pb_rate, c.cp_rate), c.product_id)
        << c.playback_mode << " " << c.pb_rate << " " << c.cp_rate;
  }
}

// The settings and rates that the record is made from: fresh settings on a fresh soft device.
class SessionValues {
 public:
  // Writes into the scoped settings and soft device that the code under test reads through
  // settings() and soft_device(); vendor defaults to kDefaultUsbVendorId.
  void set(uint32_t mode, uint32_t pb, uint32_t cp, uint32_t vendor = kDefaultUsbVendorId) {
    settings_->PLAYBACK_MODE_EN = mode;
    soft_device().pb_samp_freq = pb;
    soft_device().cp_samp_freq = cp;
    settings_->USB_VENDOR_ID = vendor;
  }

 private:
  // Both scopes live as long as this object, so a SessionValues made per case gives every case its
  // own values.
  SettingsScope settings_;
  SoftDeviceScope soft_device_;
};

TEST(VbusProductId, SessionRecordCarriesFixedFieldsAndLogsTheReRouteId) {
  struct Case {
    uint32_t mode, pb, cp;
    uint16_t product_id;
    const char* line;  // nullptr: no line
  };
  const Case cases[] = {
      {0, 48000, 48000, 0x0046, "device_desc.idVendor = 0x0046"},
      {0, 48000, 16000, 0x0048, "device_desc.idVendor = 0x0048"},
      {0, 16000, 16000, 0x0047, "device_desc.idVendor = 0x0047"},
      {0, 16000, 48000, 0x0049, "device_desc.idVendor = 0x0049"},
      {0, 44100, 16000, 0x4055, nullptr},
      {1, 48000, 48000, 0x4055, nullptr},
  };
  for (const auto& c : cases) {
    SessionValues values;
    // Vendor 0xABCD differs from the default, which shows that the record's vendor field comes
    // from the setting.
    values.set(c.mode, c.pb, c.cp, 0xABCD);
    LogCapture log(ZELTO_DBG_DBG);
    const VbusPlugInRecord r = zelto_fill_plugin_record(soft_device(), settings());
    // Only the product id varies between cases. The device id, release, speed, interface count,
    // the three class fields and port 0 are fixed.
    EXPECT_EQ(r, (VbusPlugInRecord{0x00010001, 0xABCD, c.product_id, 0x0141, 2, 4, 0, 0, 0, 0}));
    // Exactly one line with that prefix for the four mode-0 ids, and none when the fallback id is
    // used.
    EXPECT_EQ(log.count("device_desc.idVendor"), c.line != nullptr ? 1 : 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line), 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against the bus simulator

// Lines that end with `tail` (texts whose trailing blank matters).
int count_ending(LogCapture& log, const std::string& tail) {
  // Lines shorter than the tail are excluded by the size test before compare runs, so the offset
  // never goes below zero.
  int n = 0;
  for (const auto& line : log.lines())
    n += line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  return n;
}

// Counts the entries of /proc/self/fd, skipping the dot entries, and subtracts the descriptor of
// the open directory stream itself. Tests compare counts taken before and after a call to show
// that a failing call closed what it opened.
int open_fd_count() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count - 1;  // the folder's own descriptor
}

// One vbus-host process serving a node in the test's machine folder.
class BusHost {
 public:
  // Builds the argument list, starts the child with ZELTO_ROOT pointing at the machine folder and
  // its output going to a per-instance file, then waits up to 10 s for a node_created event.
  BusHost(const ScopedMachine& machine, const std::string& instance, std::vector<std::string> args)
      : events_(machine.root() + "/events-" + instance + ".jsonl") {
    std::vector<std::string> argv = {std::string(ZELTO_TOOLS_DIR) + "/vbus-host", "--instance", instance, "--events",
                                     events_};
    argv.insert(argv.end(), args.begin(), args.end());
    ::unlink(events_.c_str());  // a previous run's file would look ready at once
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"ZELTO_ROOT", machine.root()}},
                                              machine.root() + "/vbus-host-" + instance + ".out");
    // Stays false when the event does not appear in time; tests check ready() before relying on
    // the node.
    ready_ = testing_support::wait_for_text(events_, "\"node_created\"", std::chrono::seconds(10));
  }
  ~BusHost() { stop(); }
  bool ready() const { return ready_; }
  // Sends SIGTERM, waits up to 10 s and returns the exit code. Later calls, including the
  // destructor's, return -1 because the process pointer is already reset.
  int stop() {
    if (!process_) return -1;
    process_->signal(SIGTERM);
    const int code = process_->wait(std::chrono::seconds(10));
    process_.reset();
    return code;
  }
  // Event lines of one kind, in order.
  std::vector<std::string> events(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find("{\"event\":\"" + kind + "\"") == 0) out.push_back(line);
    }
    return out;
  }
  // Splits the file at newlines; a last line without its newline is left out, so a half-written
  // line is never returned.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = read_file(events_), line;
    for (char ch : all) {
      if (ch == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    return out;
  }
  // Waits until `needle` has appeared `count` times (the simulator logs after it answers).
  bool wait_for(const std::string& kind, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events(kind).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string events_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

class VbusHostTest : public ::testing::Test {
 protected:
  // Tests that install a ManualClock leave it in place, so the global clock is reset after each
  // test.
  void TearDown() override { platform::set_clock(nullptr); }

  // The port-status table as the bus reports it now.
  static Bytes port_status(platform::DeviceHandle& handle) {
    Bytes table(kVbusPortCount);
    platform::Dword returned = 0;
    EXPECT_EQ(platform::device_io_control(handle, VBUS_IOCTL_PORT_STATUS, {}, table, returned), 0u);
    EXPECT_EQ(returned, kVbusPortCount);
    return table;
  }

  ScopedMachine machine_;
  SessionValues values_;
};

TEST_F(VbusHostTest, PlugsInOnTheFirstFreePortFromOneAndUnplugFreesIt) {
  // Port 1 is marked taken, so the first free port counting from one is 2.
  BusHost host(machine_, "vbus0", {"--taken", "1"});
  ASSERT_TRUE(host.ready());
  EXPECT_EQ(zelto_driver_installation_verification(), 1);
  // Re-route mode at a render rate the device has no id for.
  values_.set(0, 44100, 16000, 0x1209);
  LogCapture log(ZELTO_DBG_DBG);

  std::unique_ptr<platform::DeviceHandle> handle;
  // The return value is the port the device was plugged into.
  ASSERT_EQ(zelto_load_usb_device(handle, zelto_fill_plugin_record(soft_device(), settings())), 2);
  ASSERT_TRUE(handle);
  EXPECT_EQ(log.count("Matched the name"), 1);
  EXPECT_EQ(log.count("plugged usb device("), 1);
  EXPECT_EQ(log.count(") successfully"), 1);
  ASSERT_TRUE(host.wait_for("plugin", 1));
  // The numbers are the record's fields in decimal: vendor 0x1209 is 4617, the fallback product id
  // 0x4055 is 16469, and release 0x0141 is 321.
  EXPECT_EQ(host.events("plugin").front(),
            "{\"event\":\"plugin\",\"vendor_id\":4617,\"product_id\":16469,\"device_release\":321,\"speed\":2,"
            "\"interface_count\":4,\"port\":2}");
  EXPECT_THAT(host.events("control").back(),
              testing::HasSubstr("\"device_id\":65537,\"vendor_id\":4617,\"product_id\":16469,\"device_release\":321,"
                                 "\"speed\":2,\"interface_count\":4,\"usb_class\":0,\"usb_subclass\":0,"
                                 "\"usb_protocol\":0,\"port\":2,\"status\":0"));
  // Port 1 is taken by the --taken option and port 2 by this plug-in.
  Bytes table = port_status(*handle);
  EXPECT_EQ(table[1], 1);
  EXPECT_EQ(table[2], 1);

  // With the manual clock, the unplug's wait advances the clock instead of sleeping, and the test
  // reads 2000 ms afterwards.
  platform::ManualClock manual;
  platform::set_clock(&manual);
  EXPECT_EQ(zelto_unplug_usb_device(*handle, 2), 1);
  EXPECT_EQ(manual.now_ms(), 2000u);
  EXPECT_EQ(count_ending(log, "Norvex: Unplug the USB device status(1) "), 1);
  ASSERT_TRUE(host.wait_for("unplug", 1));
  EXPECT_EQ(host.events("unplug").front(), "{\"event\":\"unplug\",\"port\":2}");
  table = port_status(*handle);
  EXPECT_EQ(table[1], 1);
  EXPECT_EQ(table[2], 0);

  // A second unplug of the same port is refused by the bus and reported as 0.
  EXPECT_EQ(zelto_unplug_usb_device(*handle, 2), 0);
  EXPECT_EQ(count_ending(log, "Norvex: Unplug the USB device status(0) "), 1);
}

TEST_F(VbusHostTest, FailuresCloseTheHandle) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // the text behind the error prefix, leading blank included
    size_t plugin_calls;
  };
  const Case cases[] = {
      {{"--all-taken"}, ")  DeviceIoControl failed, (0)", 0},
      {{"--status-length", "127"}, ")  DeviceIoControl failed, (0)", 0},
      {{"--status-length", "0"}, ")  DeviceIoControl failed, (0)", 0},
      {{"--fail-plugin"}, ") failed to plugin the device", 1},
  };
  values_.set(1, 16000, 16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    BusHost host(machine_, "vbus0", c.args);
    ASSERT_TRUE(host.ready());
    LogCapture log(ZELTO_DBG_DBG);
    // Taken after the host is running and just before the call, so only the call's own descriptors
    // are compared.
    const int fds_before = open_fd_count();
    std::unique_ptr<platform::DeviceHandle> handle;
    EXPECT_EQ(zelto_load_usb_device(handle, zelto_fill_plugin_record(soft_device(), settings())), -1);
    EXPECT_FALSE(handle);
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(count_ending(log, c.error), 1) << log.text();
    EXPECT_EQ(log.count("plugged usb device"), 0);
    // The bus saw the handle close, and no second plug-in was tried.
    EXPECT_TRUE(host.wait_for("control_disconnected", 1));
    size_t plugin_calls = 0;
    // Only the --fail-plugin row gets as far as one PLUGIN control call.
    for (const auto& line : host.events("control"))
      plugin_calls += line.find("\"name\":\"PLUGIN\"") != std::string::npos;
    EXPECT_EQ(plugin_calls, c.plugin_calls);
    EXPECT_TRUE(host.events("plugin").empty());
    // A failed client must not make the simulator exit with an error.
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST_F(VbusHostTest, NodeNotFoundGivesThreeErrorLinesInOrder) {
  // No bus at all, and a bus whose hardware id differs only in letter case.
  for (bool with_host : {false, true}) {
    SCOPED_TRACE(with_host);
    std::unique_ptr<BusHost> host;
    values_.set(1, 16000, 16000);
    if (with_host) {
      // The hardware id differs only in letter case, and the match must still fail.
      host = std::make_unique<BusHost>(machine_, "vbus0", std::vector<std::string>{"--hardware-id", "ROOT\\usbipenum"});
      ASSERT_TRUE(host->ready());
    }
    // Returns 0 when no node matches, in both variants.
    EXPECT_EQ(zelto_driver_installation_verification(), 0);
    LogCapture log(ZELTO_DBG_DBG);
    const int fds_before = open_fd_count();
    std::unique_ptr<platform::DeviceHandle> handle;
    EXPECT_EQ(zelto_load_usb_device(handle, zelto_fill_plugin_record(soft_device(), settings())), -1);
    EXPECT_FALSE(handle);
    EXPECT_EQ(open_fd_count(), fds_before);
    const auto lines = log.lines();
    // Exactly three lines, from the innermost function outward.
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_THAT(lines[0], testing::HasSubstr("zelto_usb_device_existence_path"));
    EXPECT_THAT(lines[0], testing::EndsWith(") failed to match path from device information set"));
    EXPECT_THAT(lines[1], testing::HasSubstr("zelto_fetch_pnp_usb_device"));
    EXPECT_THAT(lines[1], testing::EndsWith(") failed to get the device existence path"));
    EXPECT_THAT(lines[2], testing::HasSubstr("zelto_load_usb_device"));
    EXPECT_THAT(lines[2], testing::EndsWith(") failed to get usb device handle"));
    if (host) {
      // With the mismatched bus, the client never even connected.
      EXPECT_TRUE(host->events("control_connected").empty());
    }
  }
}

TEST_F(VbusHostTest, TheFirstMatchingNodeIsTaken) {
  // In index (name) order: a node of another bus, then two matching ones.
  BusHost other(machine_, "a", {"--hardware-id", "root\\otherenum", "--hardware-id", "root\\usbipenum"});
  BusHost third(machine_, "c", {});
  BusHost second(machine_, "b", {"--taken", "1,2,3"});
  ASSERT_TRUE(other.ready() && second.ready() && third.ready());
  values_.set(1, 16000, 16000);
  LogCapture log(ZELTO_DBG_DBG);
  std::unique_ptr<platform::DeviceHandle> handle;
  // Ports 1 to 3 of node "b" are taken, so the device lands on port 4.
  EXPECT_EQ(zelto_load_usb_device(handle, zelto_fill_plugin_record(soft_device(), settings())), 4);
  EXPECT_EQ(log.count("Matched the name"), 1);
  ASSERT_TRUE(second.wait_for("plugin", 1));
  EXPECT_TRUE(other.events("control_connected").empty());
  EXPECT_TRUE(third.events("control_connected").empty());
}

TEST_F(VbusHostTest, StoppedBusRemovesItsNode) {
  BusHost host(machine_, "vbus0", {});
  ASSERT_TRUE(host.ready());
  const std::string node = platform::paths::device_nodes_dir() + "/vbus0";
  EXPECT_TRUE(testing_support::file_exists(node + "/node"));
  EXPECT_EQ(host.stop(), 0);
  // Stopping removes the whole node directory, not just the node file, so verification then finds
  // no bus.
  EXPECT_FALSE(testing_support::file_exists(node));
  EXPECT_EQ(zelto_driver_installation_verification(), 0);
  EXPECT_EQ(host.lines().back(), "{\"event\":\"stopped\"}");
}

}  // namespace
