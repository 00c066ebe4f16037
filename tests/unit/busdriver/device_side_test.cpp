// The bus driver between a device played by the test through the platform's device handle (as
// Norvex opens the bus node) and the test's own importer: the device's side is never held up by
// an importer that stops reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "busdriver/exporter.h"
#include "busdriver/outside_lines.h"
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
const Bytes kConfiguration = {9, 2,    34,   0,    1, 1, 0,    0x80, 50,  //
                              9, 4,    0,    0,    1, 3, 0,    0,    0,   //
                              9, 0x21, 0x11, 0x01, 0, 1, 0x22, 10,   0,   //
                              7, 5,    0x81, 0x03, 8, 0, 10};

// The speakerphone's shape: audio control, speaker streaming (isochronous OUT 0x01), microphone
// streaming (isochronous IN 0x82), HID (interrupt IN 0x83).
const Bytes kSpeakerConfiguration = {9, 2, 84,   0,    4,  1, 0, 0x80, 50,  //
                                     9, 4, 0,    0,    0,  1, 1, 0,    0,   //
                                     9, 4, 1,    0,    0,  1, 2, 0,    0,   //
                                     9, 4, 1,    1,    1,  1, 2, 0,    0,   //
                                     7, 5, 0x01, 0x09, 32, 0, 1,            //
                                     9, 4, 2,    0,    0,  1, 2, 0,    0,   //
                                     9, 4, 2,    1,    1,  1, 2, 0,    0,   //
                                     7, 5, 0x82, 0x05, 32, 0, 1,            //
                                     9, 4, 3,    0,    1,  3, 0, 0,    0,   //
                                     7, 5, 0x83, 0x03, 64, 0, 1};
constexpr uint32_t kSpeakerEp = 1;
constexpr uint32_t kDirOut = 0, kDirIn = 1;
// Every isochronous reply of the device ends in ten packet descriptors.
constexpr uint32_t kDeviceIsoDescriptors = 10;

uint32_t be32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void le32(Bytes& o, uint32_t v) {
  for (int s = 0; s < 32; s += 8) o.push_back(static_cast<uint8_t>(v >> s));
}

class PlayedDevice {
 public:
  explicit PlayedDevice(Bytes configuration = kConfiguration) : configuration_(std::move(configuration)) {}
  bool open(const std::string& path) { return platform::open_device(path, handle_) == 0; }
  platform::Dword control(platform::Dword code, const Bytes& input, Bytes& output) {
    platform::Dword returned = 0;
    output.assign(128, 0);
    const platform::Dword r = platform::device_io_control(*handle_, code, input, output, returned);
    output.resize(returned);
    return r;
  }
  // From now on the speaker's OUT requests are kept as the device's playback ring keeps them:
  // up to `slots`, each answered by a render period; one beyond them is dropped unanswered.
  void keep_speaker_requests(std::size_t slots) { ring_slots_ = slots; }
  // Starts the counts of most_held() and dropped() afresh.
  void restart_counts() { most_held_ = dropped_ = 0; }
  // Takes every request waiting (GET_DESCRIPTOR answered from the descriptors above, a kept
  // speaker request stored, any other IN request answered with kBigReply bytes at most, any other
  // OUT request with none); the number taken. Each of the first `expected` requests is waited for up to `wait_ms`, any
  // further one only if it is there already.
  int answer_all(platform::Dword wait_ms, int expected = 1) {
    int n = 0;
    while (platform::wait_one(handle_->data(), n < expected ? wait_ms : 0) == platform::kWaitObject0) {
      Bytes buf(kRecordBuffer);
      platform::Dword got = 0;
      if (handle_->read_record(buf, got) != 0) break;
      buf.resize(got);
      ++n;
      if (holding_) {
        held_requests_.push_back(std::move(buf));
        continue;
      }
      if (!answer(buf)) break;
    }
    return n;
  }
  // From now on requests taken are held unanswered (true), until release() answers them.
  void hold(bool on) { holding_ = on; }
  std::size_t release() {
    const std::size_t n = held_requests_.size();
    for (const Bytes& r : held_requests_) {
      if (!answer(r)) break;
    }
    held_requests_.clear();
    return n;
  }
  std::size_t held_requests() const { return held_requests_.size(); }

  // The device's answer to one request; false when it cannot be sent.
  bool answer(const Bytes& buf) {
    const uint32_t direction = be32(buf, 12), ep = be32(buf, 16);
    if (ring_slots_ != 0 && ep == kSpeakerEp && direction == kDirOut) {
      if (ring_.size() == ring_slots_) {
        ++dropped_;
      } else {
        ring_.push_back(buf);
        most_held_ = std::max(most_held_, ring_.size());
      }
      return true;
    }
    const uint32_t length = be32(buf, 24);
    Bytes data;
    if (buf[41] == 6 && buf[43] == 1) data = kDeviceDescriptor;
    else if (buf[41] == 6 && buf[43] == 2) data = configuration_;
    else if (direction == kDirIn) data.assign(kBigReply, 0xA5);
    if (data.size() > length) data.resize(length);
    return reply(buf, data);
  }
  // One render period: the oldest kept speaker request is played and answered.
  void render() {
    if (ring_.empty()) return;
    reply(ring_.front(), {});
    ring_.pop_front();
  }
  std::size_t held() const { return ring_.size(); }
  std::size_t most_held() const { return most_held_; }
  std::size_t dropped() const { return dropped_; }

 private:
  // The link loop's reply: every header word little-endian, the data, and ten descriptors when
  // the request was isochronous (it had packets).
  bool reply(const Bytes& request, const Bytes& data) {
    const uint32_t packets = be32(request, 32);
    Bytes r;
    for (uint32_t w :
         {3u, be32(request, 4), 0u, 0u, 0u, 0u, static_cast<uint32_t>(data.size()), 0u, packets, 0u, 0u, 0u}) {
      le32(r, w);
    }
    r.insert(r.end(), data.begin(), data.end());
    for (uint32_t k = 0; packets != 0 && k < kDeviceIsoDescriptors; ++k) {
      for (int w = 0; w < 4; ++w) le32(r, 0);
    }
    return handle_->write_record(r) == 0;
  }

  Bytes configuration_;
  std::unique_ptr<platform::DeviceHandle> handle_;
  std::size_t ring_slots_ = 0;
  bool holding_ = false;
  std::deque<Bytes> held_requests_;
  std::deque<Bytes> ring_;
  std::size_t most_held_ = 0;
  std::size_t dropped_ = 0;
};

// Starts the driver, opens its node as Norvex does, plugs the device in and answers the driver's
// own descriptor requests.
void plug_in(const NorvexMachine& m, PlayedDevice& device) {
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), kBusDriverReady)) << read_file(m.path(kBusDriverOutput));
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
  // The hand-over needs no listener, and by default there is none.
  UsbipClient tcp;
  EXPECT_FALSE(tcp.connect("127.0.0.1", 3240));
  EXPECT_NE(read_file(m.path(kBusDriverOutput))
                .find("no USB/IP server (USBIP_EXPORT is off); plugged devices go to the local vhci-hcd"),
            std::string::npos)
      << read_file(m.path(kBusDriverOutput));
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

// The local hand-over as the kernel sees it: the attach file (a FIFO here, which the test reads
// as the kernel would) gets "<port> <socket> <devid> <speed>", and the socket it names, taken from
// the driver before it lets go of its copy, carries the USB/IP stream: a request on it reaches the
// device and its answer comes back. Nothing listens on TCP meanwhile.
TEST(DeviceSide, TheVhciHandOverCarriesTheDevicesRequestsWithoutAnyListener) {
  NorvexMachine m;
  TempDir vhci;
  write_file(vhci / "status",
             "hub port sta spd dev      sockfd local_busid\n"
             "hs  0000 004 000 00000000 000000 0-0\n");
  ASSERT_EQ(mkfifo((vhci / "attach").c_str(), 0600), 0);
  auto driver = start_busdriver(m, {"--attach-vhci", "--vhci-dir", vhci / ""});
  PlayedDevice device;
  plug_in(m, device);
  // The driver now opens the attach file and waits there for its reader, the socket pair made.
  const std::string proc = "/proc/" + std::to_string(driver->pid());
  const auto in_open = [&] {
    const std::string call = read_file(proc + "/syscall");
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!in_open() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(in_open()) << read_file(proc + "/syscall") << read_file(m.path(kBusDriverOutput));
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, driver->pid(), 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  std::map<int, int> sockets;  // the driver's descriptor -> this process's copy
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    const int theirs = std::stoi(entry.path().filename().string());
    const int mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
    if (mine >= 0) sockets[theirs] = mine;
  }
  close(pidfd);
  const int fifo = open((vhci / "attach").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::string line;
  char buf[128];
  for (ssize_t n; (n = read(fifo, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  close(fifo);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), "import of 1-1 by vhci-hcd port 0"))
      << read_file(m.path(kBusDriverOutput));
  // "0 <socket> 65537 2": port 0, bus 1 device 1, full speed.
  const std::size_t space = line.find(' ', 2);
  ASSERT_EQ(line.substr(0, 2), "0 ") << line;
  ASSERT_EQ(line.substr(space), " 65537 2") << line;
  const int handed = std::stoi(line.substr(2, space - 2));
  ASSERT_EQ(sockets.count(handed), 1u) << line;
  UsbipClient kernel;
  kernel.adopt(sockets[handed]);
  sockets.erase(handed);
  for (const auto& [theirs, mine] : sockets) close(mine);

  const uint32_t seq = kernel.submit(0, kDirIn, 18, {}, std::array<uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 18, 0}.data());
  device.answer_all(5000);
  const auto r = kernel.read_reply();
  ASSERT_TRUE(r.has_value()) << read_file(m.path(kBusDriverOutput));
  EXPECT_EQ(r->seqnum, seq);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->data, kDeviceDescriptor);
  UsbipClient tcp;
  EXPECT_FALSE(tcp.connect("127.0.0.1", 3240));
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

TEST(DeviceSide, AnImporterThatStopsReadingIsDroppedWhileTheDeviceKeepsBeingServed) {
  NorvexMachine m;
  m.machine_settings(kUsbipExportSetting);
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

// The speakerphone's playback ring keeps sixteen OUT requests and drops any beyond them; the
// test's importers run further ahead of it (one paced by its completions, one unlinking a burst
// at once). The device never gets more than its ring holds, every URB is answered or unlinked,
// and once the device has answered all it was given the driver holds nothing for it: the
// importer leaves with no request unanswered.
TEST(DeviceSide, ImportersRunningAheadOfTheSpeakerRingAreAnsweredWhileTheDeviceGetsNoMoreThanItHolds) {
  constexpr std::size_t kRing = 16;
  constexpr auto kRenderPeriod = std::chrono::milliseconds(10);
  constexpr uint32_t kSlotPackets = 10, kPacket = 32;
  constexpr int32_t kUnlinked = -104;
  struct Case {
    const char* name;
    uint32_t urbs;       // ten-packet URBs in all
    uint32_t in_flight;  // submitted at once, then one more per completion
    bool unlink_at_once;
  };
  const Case cases[] = {{"paced, 24 URBs in flight", 120, 24, false}, {"40 URBs unlinked at once", 40, 40, true}};

  NorvexMachine m;
  m.machine_settings(kUsbipExportSetting);
  auto driver = start_busdriver(m);
  PlayedDevice device(kSpeakerConfiguration);
  plug_in(m, device);
  device.keep_speaker_requests(kRing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.restart_counts();
    UsbipClient importer;
    ASSERT_TRUE(importer.connect());
    ASSERT_EQ(importer.import("1-1"), std::optional<uint32_t>(0));
    enum class State { kOutstanding, kAnswered, kUnlinked };
    std::map<uint32_t, State> urbs;
    std::map<uint32_t, uint32_t> unlinks;  // unlink seqnum -> its target
    const std::vector<uint32_t> ten(kSlotPackets, kPacket);
    uint32_t submitted = 0;
    std::size_t outstanding = 0;
    const auto submit_one = [&] {
      const uint32_t seq =
          importer.submit(kSpeakerEp, kDirOut, kSlotPackets * kPacket,
                          Bytes(kSlotPackets * kPacket, static_cast<uint8_t>(submitted)), nullptr, ten);
      urbs[seq] = State::kOutstanding;
      ++submitted;
      ++outstanding;
    };
    while (submitted < c.in_flight) submit_one();
    if (c.unlink_at_once) {
      for (const auto& [seq, state] : urbs) unlinks[importer.unlink(seq)] = seq;
    }
    // The device starts playing once its ring is full, however late the driver's forwarding
    // comes on a busy machine: the importer is then sure to have run a ring ahead.
    std::optional<std::chrono::steady_clock::time_point> next_render;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((outstanding > 0 || device.held() > 0) && std::chrono::steady_clock::now() < give_up) {
      device.answer_all(1);
      if (!next_render && device.held() == kRing) next_render = std::chrono::steady_clock::now();
      for (; next_render && std::chrono::steady_clock::now() >= *next_render; *next_render += kRenderPeriod) {
        device.render();
      }
      while (importer.reply_waiting()) {
        const auto r = importer.read_reply();
        ASSERT_TRUE(r.has_value()) << read_file(m.path(kBusDriverOutput));
        if (r->command == 4) {
          ASSERT_EQ(unlinks.count(r->seqnum), 1u);
          State& target = urbs.at(unlinks.at(r->seqnum));
          // -ECONNRESET while the URB was outstanding, 0 once it was answered.
          if (target == State::kOutstanding) {
            EXPECT_EQ(r->status, kUnlinked);
            target = State::kUnlinked;
            --outstanding;
          } else {
            EXPECT_EQ(r->status, 0);
          }
          continue;
        }
        ASSERT_EQ(urbs.count(r->seqnum), 1u) << "a reply to URB " << r->seqnum << " never submitted";
        ASSERT_EQ(urbs[r->seqnum], State::kOutstanding) << "URB " << r->seqnum;
        urbs[r->seqnum] = State::kAnswered;
        --outstanding;
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->number_of_packets, kSlotPackets);
        EXPECT_EQ(r->actual_length, kSlotPackets * kPacket);
      }
      while (!c.unlink_at_once && submitted < c.urbs && outstanding < c.in_flight) submit_one();
    }
    EXPECT_EQ(outstanding, 0u) << read_file(m.path(kBusDriverOutput));
    EXPECT_EQ(submitted, c.urbs);
    EXPECT_EQ(device.dropped(), 0u);
    EXPECT_EQ(device.most_held(), kRing);

    // The device's answers and this request's reply come on one connection, in order: once the
    // reply is here, the driver has taken every answer.
    const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    const uint32_t seq = importer.submit(0, kDirIn, 18, {}, get_device);
    device.answer_all(5000);
    const auto r = importer.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->seqnum, seq);
    const std::string left = "importer 127.0.0.1:" + std::to_string(importer.local_port()) + " left";
    importer.close();
    ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), left)) << read_file(m.path(kBusDriverOutput));
    EXPECT_TRUE(wait_for_text(m.path(kBusDriverOutput), left + "\n")) << read_file(m.path(kBusDriverOutput));
  }
  EXPECT_EQ(read_file(m.path(kBusDriverOutput)).find("given up"), std::string::npos);
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

// Floods an importer can make: device-list connections as fast as they go, then submit-and-unlink
// loops whose requests the device answers only after the driver has stopped waiting for them.
// However many of either, each kind of line the driver writes about them is throttled: a bounded
// number a second, with the count of those left out, and the log grows by well under a megabyte.
// A bus id with a line end and a terminal's escape sequence in it is logged escaped.
TEST(DeviceSide, FloodsOfListsAndOfSubmitAndUnlinkLoopsGrowTheLogByABoundedAmount) {
  constexpr auto kFlood = std::chrono::seconds(4);
  constexpr auto kFloodLimit = std::chrono::seconds(60);
  // How many times the events must outnumber the lines the throttle lets through, for the run to
  // tell a throttle from none.
  constexpr std::size_t kOutrun = 2;
  constexpr std::size_t kMegabyte = 1 << 20;
  constexpr std::size_t kUnlinksPerRelease = 2000;
  constexpr int kPairsPerRound = 100;
  constexpr uint8_t kGetString[8] = {0x80, 6, 1, 3, 9, 4, 18, 0};
  NorvexMachine m;
  m.machine_settings(kUsbipExportSetting);
  auto driver = start_busdriver(m);
  PlayedDevice device;
  plug_in(m, device);
  const std::string out_path = m.path(kBusDriverOutput);
  const auto lines_with = [&](const std::string& needle) {
    const std::string out = read_file(out_path);
    std::size_t n = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  // Lines of one kind the throttle lets through in a run of this many seconds at most.
  const auto most_lines = [](std::chrono::steady_clock::duration d) {
    return static_cast<std::size_t>(busdriver::kImporterLineMaxPerSecond) *
           static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count() + 2);
  };

  // Device lists.
  std::size_t before = read_file(out_path).size();
  std::size_t lists = 0;
  auto start = std::chrono::steady_clock::now();
  // At least kFlood, and long enough on a busy machine for the flood to outrun the throttle.
  const auto flooding = [&](std::size_t events) {
    const auto d = std::chrono::steady_clock::now() - start;
    return d < kFloodLimit && (d < kFlood || events <= kOutrun * most_lines(d));
  };
  while (flooding(lists)) {
    UsbipClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.list().has_value()) << lists;
    ++lists;
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GT(lists, kOutrun * most_lines(took)) << "too few connections to tell a throttle";
  EXPECT_LE(lines_with("device list asked by"), most_lines(took)) << lists << " lists";
  EXPECT_GT(lines_with("similar lines left out"), 0u);
  EXPECT_LT(read_file(out_path).size() - before, kMegabyte);

  // Submit and unlink: the device holds the requests and answers them all later, when the driver
  // has kept only the most recent ones in mind; the others' answers are replies to nothing.
  UsbipClient importer;
  ASSERT_TRUE(importer.connect());
  ASSERT_EQ(importer.import("1-1"), std::optional<uint32_t>(0));
  device.hold(true);
  before = read_file(out_path).size();
  std::size_t late = 0;
  start = std::chrono::steady_clock::now();
  while (flooding(late)) {
    importer.cork();
    for (int k = 0; k < kPairsPerRound; ++k) {
      importer.unlink(importer.submit(0, kDirIn, 18, {}, kGetString));
    }
    ASSERT_TRUE(importer.uncork());
    device.answer_all(1000, kPairsPerRound);
    while (importer.reply_waiting()) ASSERT_TRUE(importer.read_reply().has_value()) << read_file(out_path);
    if (device.held_requests() >= kUnlinksPerRelease) late += device.release() - busdriver::kMaxAbandoned;
  }
  took = std::chrono::steady_clock::now() - start;
  ASSERT_GT(late, kOutrun * most_lines(took)) << "too few late answers to tell a throttle";
  // The device's answers and this request's reply come on one connection, in order.
  device.hold(false);
  device.release();
  const uint32_t seq = importer.submit(0, kDirIn, 18, {}, std::array<uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 18, 0}.data());
  device.answer_all(5000);
  std::optional<UsbipReply> r;
  do {
    r = importer.read_reply();
  } while (r.has_value() && r->seqnum != seq);
  ASSERT_TRUE(r.has_value()) << read_file(out_path);
  EXPECT_GT(lines_with("a device reply to no outstanding request"), 0u);
  EXPECT_LE(lines_with("a device reply to no outstanding request"), most_lines(took)) << late << " late answers";
  EXPECT_LT(read_file(out_path).size() - before, kMegabyte);
  const std::string left = "importer 127.0.0.1:" + std::to_string(importer.local_port()) + " left";
  importer.close();
  ASSERT_TRUE(wait_for_text(out_path, left)) << read_file(out_path);

  // A bus id that would end the line and forge another, and clear the screen.
  UsbipClient forger;
  ASSERT_TRUE(forger.connect());
  EXPECT_NE(forger.import("1-1\nzelto-vbusd: forged\x1b[2J"), std::optional<uint32_t>(0));
  ASSERT_TRUE(wait_for_text(out_path, "refused: no such device")) << read_file(out_path);
  const std::string out = read_file(out_path);
  EXPECT_NE(out.find("import of \"1-1\\x0azelto-vbusd: forged\\x1b[2J\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\nzelto-vbusd: forged"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

}  // namespace
