// The host's enumeration against a speakerphone played by the test: the requests a host sends,
// what it learns, and the device faults it reports.
#include <gtest/gtest.h>

#include <deque>

#include "tests/unit/vbushost/fake_device.h"
#include "tools/vbus-host/enumeration.h"

using namespace vbus;
using vbus_test::Bytes;
using vbus_test::FakeDevice;
using vbus_test::SpeakerphoneDescriptors;

namespace {

constexpr uint64_t kTimeoutMs = 2000;

PlugInRecord plugged_speakerphone() {
  PlugInRecord p;
  p.device_id = 0x00010001;
  p.vendor_id = 0x1209;
  p.product_id = 0x4055;
  p.device_release = 0x0141;
  p.speed = 2;
  p.interface_count = 4;
  p.port = 1;
  return p;
}

// The enumerator with the device on the other side of an in-memory bus.
class Bus {
 public:
  explicit Bus(FakeDevice device)
      : device(std::move(device)),
        enumerator(
            log,
            [this](const Bytes& r) {
              outbox_.push_back(r);
              return true;
            },
            kTimeoutMs) {
    log.on_line = [this](const std::string& line) { lines.push_back(line); };
  }

  // Plugs the device in and lets both sides talk until the device stays silent.
  void run(PlugInRecord plugged = plugged_speakerphone()) {
    enumerator.start(plugged, now);
    while (!outbox_.empty()) {
      const Bytes request = outbox_.front();
      outbox_.pop_front();
      if (auto reply = device.answer(request)) enumerator.reply(*reply, now);
    }
  }

  std::vector<std::string> events(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind("{\"event\":\"" + kind + "\"", 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

  EventLog log;
  std::vector<std::string> lines;
  FakeDevice device;
  Enumerator enumerator;
  uint64_t now = 1000;

 private:
  std::deque<Bytes> outbox_;
};

struct Expected {
  uint8_t type, request;
  uint16_t value, index, length;
};

}  // namespace

TEST(Enumeration, AsksForEverythingInTheOrderOfAHostAndListsWhatItFound) {
  Bus bus{FakeDevice{}};
  bus.run();
  ASSERT_EQ(bus.enumerator.state(), Enumerator::State::kEnumerated) << bus.all();
  const uint16_t total = static_cast<uint16_t>(SpeakerphoneDescriptors{}.configuration().size());
  const uint16_t report = static_cast<uint16_t>(SpeakerphoneDescriptors::report().size());
  const Expected expected[] = {
      {0x80, 6, 0x0100, 0, 64},
      {0x80, 6, 0x0100, 0, 18},
      {0x80, 6, 0x0200, 0, 9},
      {0x80, 6, 0x0200, 0, total},
      {0x80, 6, 0x0300, 0, 255},
      {0x80, 6, 0x0301, 0x0409, 255},
      {0x80, 6, 0x0302, 0x0409, 255},
      {0x80, 6, 0x0303, 0x0409, 255},
      {0x80, 6, 0x0304, 0x0409, 255},
      {0x80, 6, 0x0305, 0x0409, 255},
      {0x80, 6, 0x0306, 0x0409, 255},
      {0x00, 9, 1, 0, 0},
      {0x01, 11, 0, 1, 0},
      {0x01, 11, 0, 2, 0},
      {0x21, 0x0A, 0, 3, 0},
      {0x81, 6, 0x2200, 3, report},
  };
  const auto& seen = bus.device.requests;
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& r = seen[i];
    const auto& e = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.seqnum, i + 1);
    EXPECT_EQ(r.setup.request_type, e.type);
    EXPECT_EQ(r.setup.request, e.request);
    EXPECT_EQ(r.setup.value, e.value);
    EXPECT_EQ(r.setup.index, e.index);
    EXPECT_EQ(r.setup.length, e.length);
    const bool in = (e.type & 0x80) != 0;
    EXPECT_EQ(r.direction, in ? kUsbipDirIn : kUsbipDirOut);
    EXPECT_EQ(r.transfer_buffer_length, in ? e.length : 0u);
    EXPECT_EQ(r.ep, 0u);
    EXPECT_EQ(r.devid, 0u);
    EXPECT_EQ(r.number_of_packets, 0u);
  }
  EXPECT_TRUE(bus.events("usb_check_failed").empty()) << bus.all();
  ASSERT_EQ(bus.events("enumerated").size(), 1u);
  EXPECT_EQ(
      bus.events("enumerated")[0],
      "{\"event\":\"enumerated\",\"port\":1,\"vendor_id\":4617,\"product_id\":16469,\"device_release\":321,"
      "\"manufacturer\":\"Corvala\",\"product\":\"DeskPhone\",\"configuration_total_length\":" +
          std::to_string(total) +
          ",\"interfaces\":4,\"speaker_interface\":1,\"speaker_rates\":\"16000\",\"speaker_channels\":1,"
          "\"speaker_bits\":16,\"speaker_max_packet\":32,\"microphone_interface\":2,\"microphone_rates\":\"16000\","
          "\"microphone_channels\":1,\"microphone_bits\":16,\"microphone_max_packet\":32,\"hid_interface\":3,"
          "\"hid_report_length\":" +
          std::to_string(report) +
          ",\"report_ids\":\"1,2\",\"reports\":\"input:1:1,input:2:32,output:2:32\",\"set_idle\":\"ok\","
          "\"checks_failed\":0}");
  const auto& r = bus.enumerator.result();
  EXPECT_EQ(r.strings.at(4), "Speakerphone");
  EXPECT_EQ(r.strings.at(6), "Mono");
  EXPECT_EQ(r.languages, std::vector<uint16_t>{0x0409});
}

TEST(Enumeration, ReadsEveryRateOfAStreamAndWhereTheSidesDiffer) {
  SpeakerphoneDescriptors d;
  d.speaker_rate = 48000;
  d.speaker_max_packet = 96;
  d.product_id = 0x0048;
  Bus bus{FakeDevice{d}};
  PlugInRecord p = plugged_speakerphone();
  p.product_id = 0x0048;
  bus.run(p);
  ASSERT_EQ(bus.events("enumerated").size(), 1u) << bus.all();
  EXPECT_NE(bus.events("enumerated")[0].find("\"speaker_rates\":\"48000\""), std::string::npos);
  EXPECT_NE(bus.events("enumerated")[0].find(
                "\"speaker_max_packet\":96,\"microphone_interface\":2,\"microphone_rates\":\"16000\""),
            std::string::npos);
}

// Each fault of the device is one usb_check_failed event with a reason, and the enumeration goes
// on where a host could; the count reaches the final event.
TEST(Enumeration, EachDeviceFaultIsReportedAsAFailedCheck) {
  using Body = std::vector<Bytes>;
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> fault;
    const char* reason;
    // Deviations that Windows lets pass are reported as warnings, not as failed checks.
    bool warning = false;
  };
  auto with_body = [](std::function<void(Body&)> change) {
    return [change](FakeDevice& f) {
      Body b = SpeakerphoneDescriptors{}.body();
      change(b);
      f.configuration_ = SpeakerphoneDescriptors::join(b);
    };
  };
  // Descriptor indices in SpeakerphoneDescriptors::body().
  constexpr std::size_t kSpeakerGeneral = 9, kSpeakerFormat = 10, kSpeakerEndpoint = 11, kHidInterface = 19;
  const Case cases[] = {
      {"wTotalLength too large", [](FakeDevice& f) { f.configuration_[2] += 1; }, "wTotalLength is"},
      {"bNumInterfaces", [](FakeDevice& f) { f.configuration_[4] = 3; },
       "bNumInterfaces 3 but 4 distinct interface numbers"},
      {"bNumEndpoints", with_body([](Body& b) { b[kHidInterface][4] = 2; }),
       "bNumEndpoints 2 but 1 endpoint descriptors follow"},
      {"zero bLength", with_body([](Body& b) {
         b.push_back({0, 0x24});
       }),
       "bLength 0 at offset"},
      {"descriptor past the end", with_body([](Body& b) {
         b.push_back({9, 0x24, 1});
       }),
       "runs past the end"},
      // The header follows the configuration and the audio-control interface descriptor.
      {"audio-control total", [](FakeDevice& f) { f.configuration_[9 + 9 + 5] += 1; },
       "audio-control header wTotalLength", true},
      {"terminal link", with_body([](Body& b) { b[kSpeakerGeneral][3] = 3; }), "is no USB streaming input terminal"},
      {"format length", with_body([](Body& b) { b[kSpeakerFormat][7] = 2; }), "does not fit bSamFreqType 2"},
      {"max packet below the rate", with_body([](Body& b) { b[kSpeakerEndpoint][4] = 16; }),
       "wMaxPacketSize 16 below the 32 bytes"},
      {"no class endpoint descriptor", with_body([](Body& b) { b.erase(b.begin() + kSpeakerEndpoint + 1); }),
       "no class-specific endpoint descriptor"},
      {"device bLength", [](FakeDevice& f) { f.device_[0] = 17; }, "device descriptor bLength 17"},
      {"idProduct",
       [](FakeDevice& f) {
         f.device_[10] = 0x47;
         f.device_[11] = 0;
       },
       "idProduct 0x0047 but the plug-in said 0x4055"},
      {"short report descriptor", [](FakeDevice& f) { f.report_.pop_back(); }, "the HID descriptor says"},
      {"report collections",
       [](FakeDevice& f) {
         f.report_.back() = 0xA1;
         f.report_.push_back(0x01);
         f.report_.erase(f.report_.begin());
       },
       "collection(s) left open"},
      {"string length", [](FakeDevice& f) { f.strings_[2][0] += 2; }, "string descriptor bLength"},
      {"string missing", [](FakeDevice& f) { f.strings_.erase(5); }, "GET_DESCRIPTOR(string 5, 255) stalled"},
      {"actual_length",
       [](FakeDevice& f) {
         f.tamper = [](SubmitReply& r, Bytes&) {
           if (r.seqnum == 2) r.actual_length += 1;
         };
       },
       "actual_length 19 but 18 bytes behind the header"},
      {"more than wLength",
       [](FakeDevice& f) {
         f.tamper = [](SubmitReply& r, Bytes& d) {
           if (r.seqnum == 3) {
             d.push_back(0);
             r.actual_length += 1;
           }
         };
       },
       "10 bytes for wLength 9"},
      {"data in a status reply",
       [](FakeDevice& f) {
         f.tamper = [](SubmitReply& r, Bytes& d) {
           if (r.seqnum == 12) {
             d = {0};
             r.actual_length = 1;
           }
         };
       },
       "a status reply with actual_length 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    c.fault(device);
    Bus bus{std::move(device)};
    bus.run();
    const auto failed = bus.events("usb_check_failed");
    const auto reported = bus.events(c.warning ? "usb_check_warning" : "usb_check_failed");
    bool found = false;
    for (const auto& f : reported) found = found || f.find(c.reason) != std::string::npos;
    EXPECT_TRUE(found) << bus.all();
    if (c.warning) {
      EXPECT_TRUE(failed.empty()) << bus.all();
    }
    const auto ends =
        bus.events(bus.enumerator.state() == Enumerator::State::kEnumerated ? "enumerated" : "enumeration_failed");
    ASSERT_EQ(ends.size(), 1u) << bus.all();
    EXPECT_NE(ends[0].find("\"checks_failed\":" + std::to_string(failed.size()) + "}"), std::string::npos) << ends[0];
  }
}

TEST(Enumeration, AStallOrASilentDeviceEndsItAndAStalledSetIdleDoesNot) {
  {
    FakeDevice device;
    // The device stalls the configuration request.
    device.tamper = [](SubmitReply& r, Bytes&) {
      if (r.seqnum == 3) r.status = kUsbipStatusStall;
    };
    Bus bus{std::move(device)};
    bus.run();
    EXPECT_EQ(bus.enumerator.state(), Enumerator::State::kFailed);
    ASSERT_EQ(bus.events("enumeration_failed").size(), 1u) << bus.all();
    EXPECT_EQ(
        bus.events("enumeration_failed")[0],
        "{\"event\":\"enumeration_failed\",\"reason\":\"GET_DESCRIPTOR(configuration, 9) answered with status -32\","
        "\"checks_failed\":0}");
  }
  {
    FakeDevice device;
    device.silent_on = [](const SubmitRequest& r) { return r.setup.request == 9; };
    Bus bus{std::move(device)};
    bus.run();
    ASSERT_EQ(bus.enumerator.state(), Enumerator::State::kRunning);
    ASSERT_EQ(bus.enumerator.deadline(), bus.now + kTimeoutMs);
    bus.enumerator.tick(bus.now + kTimeoutMs - 1);
    EXPECT_TRUE(bus.events("enumeration_failed").empty());
    bus.enumerator.tick(bus.now + kTimeoutMs);
    ASSERT_EQ(bus.events("enumeration_failed").size(), 1u);
    EXPECT_EQ(bus.events("enumeration_failed")[0],
              "{\"event\":\"enumeration_failed\",\"reason\":\"no reply to SET_CONFIGURATION(1) within 2000 ms\","
              "\"request\":\"SET_CONFIGURATION(1)\",\"checks_failed\":0}");
    EXPECT_FALSE(bus.enumerator.deadline());
    // The late reply is a fault of its own.
    SubmitReply late;
    late.command = 3;
    late.seqnum = 12;
    bus.enumerator.reply(encode_reply(late), bus.now + kTimeoutMs + 1);
    ASSERT_EQ(bus.events("usb_check_failed").size(), 1u);
    EXPECT_NE(bus.events("usb_check_failed")[0].find("while no request is outstanding"), std::string::npos);
  }
  {
    FakeDevice device;
    device.stall_set_idle = true;
    Bus bus{std::move(device)};
    bus.run();
    ASSERT_EQ(bus.events("enumerated").size(), 1u) << bus.all();
    EXPECT_NE(bus.events("enumerated")[0].find("\"set_idle\":\"stalled\",\"checks_failed\":0"), std::string::npos);
  }
}

TEST(Enumeration, AReplyOutOfOrderIsAFaultAndTheRightOneIsStillAwaited) {
  FakeDevice device;
  device.tamper = [](SubmitReply& r, Bytes&) {
    if (r.seqnum == 2) r.seqnum = 5;
  };
  Bus bus{std::move(device)};
  bus.run();
  const auto failed = bus.events("usb_check_failed");
  ASSERT_EQ(failed.size(), 1u) << bus.all();
  EXPECT_NE(failed[0].find("reply seqnum 5 while 2 is outstanding"), std::string::npos);
  EXPECT_EQ(bus.enumerator.state(), Enumerator::State::kRunning);
  bus.enumerator.tick(bus.now + kTimeoutMs);
  EXPECT_EQ(bus.enumerator.state(), Enumerator::State::kFailed);
}
