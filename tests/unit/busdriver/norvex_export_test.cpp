// The real norvex plugs its device into the Linux bus driver (zelto-vbusd) during a pairing
// session; an importer of the test's own, and Debian's usbip tool, reach it over standard USB/IP
// on this namespace's loopback.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <deque>
#include <string>

#include "tests/support/busdriver_paced_unlink.h"
#include "tests/support/busdriver_run.h"
#include "tests/support/busdriver_usbip_client.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

constexpr const char* kBusId = "1-1";
constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kPlaybackProduct = 0x4055;
constexpr uint32_t kFullSpeed = 2;
constexpr uint8_t kGetDescriptor = 6, kSetConfiguration = 9, kSetInterface = 11;
constexpr uint8_t kDeviceIn = 0x80, kDeviceOut = 0x00, kInterfaceOut = 0x01, kEndpointOut = 0x22;
constexpr uint8_t kSetCur = 0x01;
constexpr uint32_t kIsoOut = 1, kIsoIn = 2;
constexpr uint32_t kDirOut = 0, kDirIn = 1;
constexpr uint32_t kPacket16k = 32;  // 1 ms of 16 kHz mono 16-bit audio
constexpr int32_t kConnReset = -104;

class NorvexExport : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n") +
                        kUsbipExportSetting);
    run_ = start_busdriver_run(m_, kPairedSimOptions);
    ASSERT_TRUE(wait_for_text(m_.path(kBusDriverOutput), "ready for export", std::chrono::seconds(40)))
        << read_file(m_.path(kBusDriverOutput)) << read_file(m_.output_path()) << read_file(m_.log_path());
  }
  void TearDown() override {
    if (run_) run_->signal(SIGTERM);
    if (run_) run_->wait();
  }
  std::string driver_output() { return read_file(m_.path(kBusDriverOutput)); }

  // A fresh importer holding the device.
  void import(UsbipClient& c) {
    ASSERT_TRUE(c.connect());
    UsbipDevice d;
    const auto status = c.import(kBusId, &d);
    ASSERT_TRUE(status.has_value()) << driver_output();
    ASSERT_EQ(*status, 0u) << driver_output();
    EXPECT_EQ(d.busid, kBusId);
    EXPECT_EQ(d.vendor, kVendor);
  }

  NorvexMachine m_;
  std::unique_ptr<ChildProcess> run_;
};

TEST_F(NorvexExport, TheDeviceIsListedByTheTestsImporterAndByDebiansUsbipTool) {
  UsbipClient c;
  ASSERT_TRUE(c.connect());
  const auto list = c.list();
  ASSERT_TRUE(list.has_value()) << driver_output();
  ASSERT_EQ(list->size(), 1u);
  const UsbipDevice& d = list->front();
  EXPECT_EQ(d.busid, kBusId);
  EXPECT_EQ(d.busnum, 1u);
  EXPECT_EQ(d.devnum, 1u);
  EXPECT_EQ(d.speed, kFullSpeed);
  EXPECT_EQ(d.vendor, kVendor);
  EXPECT_EQ(d.product, kPlaybackProduct);
  EXPECT_EQ(d.bcd_device, 0x0141);
  EXPECT_EQ(d.configurations, 1);
  ASSERT_EQ(d.interfaces.size(), 4u);
  const std::array<std::array<uint8_t, 2>, 4> classes = {{{1, 1}, {1, 2}, {1, 2}, {3, 0}}};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    EXPECT_EQ(d.interfaces[i].cls, classes[i][0]) << i;
    EXPECT_EQ(d.interfaces[i].subclass, classes[i][1]) << i;
  }

  const std::string usbip = command_output("usbip list -r 127.0.0.1 2>&1");
  EXPECT_NE(usbip.find("1-1:"), std::string::npos) << usbip;
  EXPECT_NE(usbip.find("(1209:4055)"), std::string::npos) << usbip;
  EXPECT_NE(driver_output().find("device list asked by 127.0.0.1"), std::string::npos);
}

TEST_F(NorvexExport, AnImporterEnumeratesTheDeviceStreamsIsochronousUrbsAndUnlinks) {
  UsbipClient c;
  import(c);

  auto dev = c.control(kDeviceIn, kGetDescriptor, 0x0100, 0, 18);
  ASSERT_TRUE(dev.has_value()) << driver_output();
  EXPECT_EQ(dev->status, 0);
  ASSERT_EQ(dev->actual_length, 18u);
  ASSERT_EQ(dev->data.size(), 18u);
  EXPECT_EQ(dev->data[1], 1);
  EXPECT_EQ(dev->data[8] | dev->data[9] << 8, kVendor);
  EXPECT_EQ(dev->data[10] | dev->data[11] << 8, kPlaybackProduct);
  EXPECT_EQ(dev->number_of_packets, 0u);

  auto head = c.control(kDeviceIn, kGetDescriptor, 0x0200, 0, 9);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->data.size(), 9u);
  const uint16_t total = static_cast<uint16_t>(head->data[2] | head->data[3] << 8);
  auto config = c.control(kDeviceIn, kGetDescriptor, 0x0200, 0, total);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->actual_length, total);

  // Strings: the language list, then the first interface string the configuration names.
  auto languages = c.control(kDeviceIn, kGetDescriptor, 0x0300, 0, 255);
  ASSERT_TRUE(languages.has_value()) << driver_output();
  EXPECT_EQ(languages->status, 0);
  ASSERT_GE(languages->data.size(), 4u);
  EXPECT_EQ(languages->data[1], 3);  // STRING
  const uint16_t language = static_cast<uint16_t>(languages->data[2] | languages->data[3] << 8);
  uint8_t interface_string = 0;
  for (std::size_t at = 0; at + 9 <= config->data.size() && config->data[at] != 0; at += config->data[at]) {
    if (config->data[at + 1] == 4 && config->data[at + 8] != 0) {
      interface_string = config->data[at + 8];
      break;
    }
  }
  ASSERT_NE(interface_string, 0);
  auto name = c.control(kDeviceIn, kGetDescriptor, 0x0300 | interface_string, language, 255);
  ASSERT_TRUE(name.has_value()) << driver_output();
  ASSERT_GE(name->data.size(), 2u);
  EXPECT_EQ(name->data[1], 3);
  EXPECT_EQ(name->data[0], name->data.size());

  auto set_config = c.control(kDeviceOut, kSetConfiguration, 1, 0, 0);
  ASSERT_TRUE(set_config.has_value());
  EXPECT_EQ(set_config->status, 0);

  // The HID interface's interrupt endpoint: an IN URB is answered with a report (33 bytes) or
  // with none.
  const uint32_t interrupt = c.submit(3, kDirIn, 64, {});
  auto report = c.read_reply(std::chrono::seconds(5));
  ASSERT_TRUE(report.has_value()) << driver_output() << read_file(m_.log_path());
  EXPECT_EQ(report->seqnum, interrupt);
  EXPECT_EQ(report->status, 0);
  EXPECT_TRUE(report->actual_length == 33 || report->actual_length == 0) << report->actual_length;
  EXPECT_EQ(report->data.size(), report->actual_length);

  // Speaker: interface 1 to its streaming setting, a 16 kHz rate, then URBs of 6 packets as the
  // kernel's audio driver sends them.
  auto alt = c.control(kInterfaceOut, kSetInterface, 1, 1, 0);
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->status, 0);
  auto rate = c.control(kEndpointOut, kSetCur, 0x0100, 0x01, 3, {0x80, 0x3E, 0x00});
  ASSERT_TRUE(rate.has_value()) << driver_output();
  EXPECT_EQ(rate->status, 0);
  // The device reports no length for a control OUT's data stage; the importer gets the 3 bytes.
  EXPECT_EQ(rate->actual_length, 3u);

  const std::vector<uint32_t> six(6, kPacket16k);
  const std::vector<uint8_t> audio(6 * kPacket16k, 0x11);
  std::vector<uint32_t> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(c.submit(kIsoOut, kDirOut, audio.size(), audio, nullptr, six));
  for (uint32_t seq : sent) {
    auto r = c.read_reply(std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value()) << driver_output() << read_file(m_.log_path());
    EXPECT_EQ(r->seqnum, seq);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->actual_length, audio.size());
    ASSERT_EQ(r->number_of_packets, 6u);
    ASSERT_EQ(r->packets.size(), 6u);
    for (std::size_t k = 0; k < r->packets.size(); ++k) {
      EXPECT_EQ(r->packets[k].offset, k * kPacket16k);
      EXPECT_EQ(r->packets[k].length, kPacket16k);
      EXPECT_EQ(r->packets[k].actual_length, kPacket16k);
    }
  }

  // Microphone: a URB of one packet; without a call the device has no capture period to answer
  // it with, so it is still outstanding when the importer unlinks it.
  auto mic = c.control(kInterfaceOut, kSetInterface, 1, 2, 0);
  ASSERT_TRUE(mic.has_value());
  const uint32_t in = c.submit(kIsoIn, kDirIn, kPacket16k, {}, nullptr, {kPacket16k});
  const uint32_t un = c.unlink(in);
  auto r = c.read_reply();
  ASSERT_TRUE(r.has_value()) << driver_output();
  if (r->seqnum == in) {
    // The device answered first after all: one packet of 32 bytes, and the unlink finds it done.
    EXPECT_EQ(r->packets.size(), 1u);
    EXPECT_EQ(r->actual_length, kPacket16k);
    r = c.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->seqnum, un);
    EXPECT_EQ(r->status, 0);
  } else {
    EXPECT_EQ(r->command, 4u);
    EXPECT_EQ(r->seqnum, un);
    EXPECT_EQ(r->status, kConnReset);
  }
  // An unlink of a URB answered long ago: status 0.
  const uint32_t late = c.unlink(sent.front());
  r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seqnum, late);
  EXPECT_EQ(r->status, 0);
  // The device still answers after all of it.
  dev = c.control(kDeviceIn, kGetDescriptor, 0x0100, 0, 18);
  ASSERT_TRUE(dev.has_value()) << driver_output();
  EXPECT_EQ(dev->actual_length, 18u);
  EXPECT_NE(driver_output().find("import of 1-1 by 127.0.0.1"), std::string::npos);
}

}  // namespace

namespace {

std::vector<uint8_t> be_words(std::initializer_list<uint32_t> words, std::size_t pad_to = 48) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
  }
  if (b.size() < pad_to) b.resize(pad_to, 0);
  return b;
}

struct HostileInput {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* log;  // what the driver says about it
};

TEST_F(NorvexExport, HostileImportersAreDroppedOneByOneWhileNorvexKeepsServing) {
  std::vector<uint8_t> unlinks;
  for (uint32_t i = 0; i < 200; ++i) {
    const auto u = be_words({2, 1000 + i, 0x10001, 0, 0, 900 + i});
    unlinks.insert(unlinks.end(), u.begin(), u.end());
  }
  const std::vector<HostileInput> cases = {
      {"short header, then silence is not enough: a wrong command", be_words({7, 1, 0x10001, 1, 0}),
       "unknown command 7"},
      {"wrong direction", be_words({1, 1, 0x10001, 2, 1, 0, 32, 0, 1, 0}), "wrong direction 2"},
      {"huge length", be_words({1, 1, 0x10001, 0, 1, 0, 0xFFFFFFF0, 0, 1, 0}), "too large"},
      {"endpoint the device lacks", be_words({1, 1, 0x10001, 1, 9, 0, 8, 0, 0, 0}), "no endpoint 9 IN"},
      {"isochronous packet flood", be_words({1, 1, 0x10001, 1, 2, 0, 32, 0, 0x7FFFFFFF, 0}), "packet count"},
      {"unlink flood", unlinks, "a flood of unlinks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbipClient hostile;
    import(hostile);
    ASSERT_TRUE(hostile.send_raw(c.bytes));
    EXPECT_TRUE(hostile.closed_by_peer()) << driver_output();
    EXPECT_NE(driver_output().find(c.log), std::string::npos) << driver_output();
  }
  // A handshake that is no handshake.
  UsbipClient garbage;
  ASSERT_TRUE(garbage.connect());
  ASSERT_TRUE(garbage.send_raw({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}));
  EXPECT_TRUE(garbage.closed_by_peer());
  EXPECT_NE(driver_output().find("unknown protocol version"), std::string::npos);

  // Norvex is still there and answers the next importer.
  UsbipClient good;
  import(good);
  auto dev = good.control(kDeviceIn, kGetDescriptor, 0x0100, 0, 18);
  ASSERT_TRUE(dev.has_value()) << driver_output();
  EXPECT_EQ(dev->actual_length, 18u);
  EXPECT_NE(read_file(m_.log_path()).size(), 0u);
}

TEST_F(NorvexExport, OnlyOneImporterIsServedAtATime) {
  UsbipClient first;
  import(first);
  UsbipClient second;
  ASSERT_TRUE(second.connect());
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_NE(driver_output().find("refused: another importer is being served"), std::string::npos);
  auto dev = first.control(kDeviceIn, kGetDescriptor, 0x0100, 0, 18);
  ASSERT_TRUE(dev.has_value());
  first.close();
  EXPECT_TRUE(wait_for_text(m_.path(kBusDriverOutput), "importer 127.0.0.1", std::chrono::seconds(5)));
  UsbipClient third;
  import(third);
}

}  // namespace

namespace {

TEST_F(NorvexExport, TheSessionsUnplugEndsTheImportAndEmptiesTheList) {
  UsbipClient importer;
  import(importer);
  UiControlClient ui(m_.path(kUiSocket));
  ASSERT_EQ(ui.command("close"), "ok");
  EXPECT_TRUE(importer.closed_by_peer(std::chrono::seconds(10))) << driver_output();
  EXPECT_EQ(run_->wait(), 0) << read_file(m_.log_path());
  run_.reset();
  const std::string out = driver_output();
  EXPECT_NE(out.find("device on port 1 unplugged"), std::string::npos) << out;
  EXPECT_NE(out.find("importer connection closed: the device was unplugged"), std::string::npos) << out;
}

}  // namespace

namespace {

// Norvex's own playback ring keeps sixteen speaker requests; an importer keeping more URBs in
// flight than that, and submitting the next on each completion, gets every one answered while
// the ring never overflows: Norvex drops nothing ("PB RB FULL") and the driver gives up nothing.
TEST_F(NorvexExport, ASpeakerStreamRunningAheadOfThePlaybackRingLosesNothing) {
  constexpr uint32_t kSlotPackets = 10;
  constexpr uint32_t kInFlight = 24;
  constexpr uint32_t kUrbs = 150;  // a second and a half of audio
  UsbipClient c;
  import(c);
  ASSERT_TRUE(c.control(kDeviceOut, kSetConfiguration, 1, 0, 0).has_value()) << driver_output();
  ASSERT_TRUE(c.control(kInterfaceOut, kSetInterface, 1, 1, 0).has_value());
  ASSERT_TRUE(c.control(kEndpointOut, kSetCur, 0x0100, 0x01, 3, {0x80, 0x3E, 0x00}).has_value());
  const std::vector<uint32_t> ten(kSlotPackets, kPacket16k);
  const std::vector<uint8_t> audio(kSlotPackets * kPacket16k, 0x22);
  std::deque<uint32_t> in_flight;
  uint32_t submitted = 0, answered = 0;
  const auto submit_one = [&] {
    in_flight.push_back(c.submit(kIsoOut, kDirOut, audio.size(), audio, nullptr, ten));
    ++submitted;
  };
  while (submitted < kInFlight) submit_one();
  while (!in_flight.empty()) {
    const auto r = c.read_reply(std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << answered << " answered\n" << driver_output() << read_file(m_.log_path());
    EXPECT_EQ(r->seqnum, in_flight.front());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->number_of_packets, kSlotPackets);
    in_flight.pop_front();
    ++answered;
    if (submitted < kUrbs) submit_one();
  }
  EXPECT_EQ(answered, kUrbs);
  const auto stop = c.control(kInterfaceOut, kSetInterface, 0, 1, 0);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, 0);
  EXPECT_EQ(read_file(m_.log_path()).find("PB RB FULL"), std::string::npos) << read_file(m_.log_path());
  EXPECT_EQ(driver_output().find("given up"), std::string::npos) << driver_output();
  EXPECT_EQ(driver_output().find("dropped"), std::string::npos) << driver_output();
}

}  // namespace

namespace {

// A paced importer sending 100-packet speaker URBs and unlinking each at once, against Norvex's
// own playback ring for a few seconds: the connection stays up, Norvex's ring never overflows,
// neither log grows with the run, and the next importer is served as before.
TEST_F(NorvexExport, APacedImporterUnlinkingEveryUrbAtOnceLeavesNothingBehind) {
  constexpr auto kRun = std::chrono::seconds(5);
  constexpr std::size_t kMostLogGrowth = 16 * 1024;
  UsbipClient c;
  import(c);
  ASSERT_TRUE(start_speaker_stream(c)) << driver_output();
  const std::size_t driver_log = driver_output().size();
  const std::size_t norvex_log = read_file(m_.log_path()).size();
  PacedUnlinkRun plan;
  plan.duration = kRun;
  const PacedUnlinkResult result = run_paced_unlink(c, plan);
  EXPECT_FALSE(result.connection_lost) << result.failure << driver_output();
  EXPECT_GE(result.submitted, 10u);
  // Every URB's unlink is answered (some URBs may be answered before their unlink arrives).
  EXPECT_GE(result.replies + 2, result.submitted);
  const std::string left = "importer 127.0.0.1:" + std::to_string(c.local_port()) + " left";
  c.close();
  ASSERT_TRUE(wait_for_text(m_.path(kBusDriverOutput), left)) << driver_output();
  EXPECT_LT(driver_output().size() - driver_log, kMostLogGrowth) << driver_output();
  EXPECT_LT(read_file(m_.log_path()).size() - norvex_log, kMostLogGrowth);
  EXPECT_EQ(read_file(m_.log_path()).find("PB RB FULL"), std::string::npos);
  UsbipClient next;
  import(next);
  const auto dev = next.control(kDeviceIn, kGetDescriptor, 0x0100, 0, 18);
  ASSERT_TRUE(dev.has_value()) << driver_output();
  EXPECT_EQ(dev->actual_length, 18u);
}

}  // namespace
