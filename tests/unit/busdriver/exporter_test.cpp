// The export's translation between the device's wire format and standard USB/IP, and its answers
// to hostile importers, against a device played by the test (answering as the device's link loop
// does: little-endian reply headers, ten isochronous descriptors, actual_length 0 for OUT).
#include "busdriver/exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

using namespace busdriver;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v most significant byte first, the order of the standard USB/IP headers the importer
// speaks, so 0x01110005 becomes 01 11 00 05.
void be32(Bytes& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Appends v least significant byte first, the order the device's reply headers use, so 3 becomes
// 03 00 00 00.
void le32(Bytes& o, uint32_t v) {
  for (int s = 0; s < 32; s += 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Reads four bytes at the given offset as a big-endian word; the caller must make sure the offset
// plus four bytes lies inside b.
uint32_t rbe32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Device 0x1209:0x4055, one configuration: audio control, two audio streaming interfaces (ISO
// OUT 0x01, ISO IN 0x82), HID (interrupt IN 0x83).
const Bytes kDeviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x09, 0x12, 0x55, 0x40, 0x41, 0x01, 0, 0, 0, 1};
// The interface and endpoint descriptors are joined behind the 9-byte configuration header, whose
// total length is then filled in: 9 + 6 × 9 + 3 × 7 = 84 bytes.
Bytes config_descriptor() {
  Bytes c = {9, 2, 0, 0, 4, 1, 0, 0x80, 50};
  const Bytes ifs[] = {{9, 4, 0, 0, 0, 1, 1, 0, 0},
                       {9, 4, 1, 0, 0, 1, 2, 0, 0},
                       {9, 4, 1, 1, 1, 1, 2, 0, 0},
                       {7, 5, 0x01, 0x09, 32, 0, 1},
                       {9, 4, 2, 0, 0, 1, 2, 0, 0},
                       {9, 4, 2, 1, 1, 1, 2, 0, 0},
                       {7, 5, 0x82, 0x05, 32, 0, 1},
                       {9, 4, 3, 0, 1, 3, 0, 0, 0},
                       {7, 5, 0x83, 0x03, 64, 0, 1}};
  for (const auto& d : ifs) c.insert(c.end(), d.begin(), d.end());
  // Only the low byte of wTotalLength is written, which holds while the descriptor stays under 256
  // bytes; the high byte stays 0.
  c[2] = static_cast<uint8_t>(c.size());
  return c;
}

// One request the exporter sent to the device. The fields are decoded from the big-endian 48-byte
// header, out holds every byte after that header, and size is the whole record's length.
struct Request {
  uint32_t command, seqnum, direction, ep, length, packets;
  uint8_t setup[8];
  Bytes out;
  std::size_t size;
};

// Header offsets: command 0, seqnum 4, direction 12, endpoint 16, transfer length 24, packet count
// 32, setup packet 40 to 47. The record must be at least 48 bytes long.
Request parse_request(const Bytes& r) {
  Request q{};
  q.command = rbe32(r, 0);
  q.seqnum = rbe32(r, 4);
  q.direction = rbe32(r, 12);
  q.ep = rbe32(r, 16);
  q.length = rbe32(r, 24);
  q.packets = rbe32(r, 32);
  std::copy_n(r.begin() + 40, 8, q.setup);
  q.out.assign(r.begin() + 48, r.end());
  q.size = r.size();
  return q;
}

// The device's reply: little-endian header, then data, then (isochronous) ten descriptors.
Bytes device_reply(const Request& q, uint32_t actual, const Bytes& data, bool iso, int32_t status = 0) {
  // The reply is twelve little-endian words (48 bytes): command 3, the request's own seqnum,
  // direction and endpoint, then status, actual length and the request's packet count, with the
  // remaining words zero.
  Bytes r;
  for (uint32_t w : {uint32_t{3}, q.seqnum, uint32_t{0}, q.direction, q.ep, static_cast<uint32_t>(status), actual,
                     uint32_t{0}, q.packets, uint32_t{0}, uint32_t{0}, uint32_t{0}}) {
    le32(r, w);
  }
  r.insert(r.end(), data.begin(), data.end());
  // Ten descriptors follow even when the request asked for fewer packets, because the device
  // always answers a whole slot.
  if (iso) {
    for (uint32_t i = 0; i < 10; ++i) {
      // Each descriptor is offset, length, actual length and status, with lengths of a tenth of
      // the request. A 320-byte slot gives offsets 0, 32, ..., 288, each 32 bytes long.
      for (uint32_t w : {i * (q.length / 10), q.length / 10, q.length / 10, uint32_t{0}}) le32(r, w);
    }
  }
  return r;
}

// Builds a standard USB/IP submit in big-endian order. Direction 0 is OUT and 1 is IN. The packet
// count is the size of iso, or packets_field when iso is empty, so the hostile cases can state a
// count without descriptors.
Bytes submit(uint32_t seq, uint32_t dir, uint32_t ep, uint32_t length, const Bytes& out, const Bytes& setup = {},
             const std::vector<uint32_t>& iso = {}, uint32_t packets_field = 0) {
  Bytes r;
  // Device id 0x10001 matches the device_id the fixture plugs in.
  for (uint32_t w : {uint32_t{1}, seq, uint32_t{0x10001}, dir, ep, uint32_t{0}, length, uint32_t{0},
                     iso.empty() ? packets_field : static_cast<uint32_t>(iso.size()), uint32_t{0}}) {
    be32(r, w);
  }
  Bytes s = setup;
  // Pads a missing or short setup packet with zeros to its fixed eight bytes.
  s.resize(8, 0);
  r.insert(r.end(), s.begin(), s.end());
  r.insert(r.end(), out.begin(), out.end());
  uint32_t off = 0;
  // Descriptor offsets are running sums, so the lengths {32, 32, 32} give offsets 0, 32 and 64.
  for (uint32_t len : iso) {
    for (uint32_t w : {off, len, uint32_t{0}, uint32_t{0}}) be32(r, w);
    off += len;
  }
  return r;
}

// Builds an unlink (command 2) whose target seqnum sits in the word at offset 20. The record is
// zero-padded to the 48-byte header size.
Bytes unlink(uint32_t seq, uint32_t target) {
  Bytes r;
  for (uint32_t w : {uint32_t{2}, seq, uint32_t{0x10001}, uint32_t{0}, uint32_t{0}, target}) be32(r, w);
  r.resize(48, 0);
  return r;
}

// Builds an import request: version 0x0111, code 0x8003, status 0, then the bus id zero-padded
// into a 32-byte field, so "1-1" is followed by 29 zero bytes.
Bytes import_request(const std::string& busid) {
  Bytes r = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  Bytes id(32, 0);
  std::copy(busid.begin(), busid.end(), id.begin());
  r.insert(r.end(), id.begin(), id.end());
  return r;
}

// Plays both the device link and the clock. Every record the exporter sends toward the device
// lands in sent_, log lines collect in log_, and time is whatever now_ holds. exporter_ is
// declared last, so the members its callbacks touch are built before it.
class ExporterTest : public ::testing::Test {
 protected:
  ExporterTest()
      : exporter_(
            [this](Bytes&& r) {
              // The link always accepts the record; the test answers it later through
              // device_record.
              sent_.push_back(r);
              return true;
            },
            [this](const std::string& line) { log_ += line + "\n"; }, [this] { return now_; }) {}

  // Plugs the device in and answers the driver's own descriptor requests.
  void plug() {
    // device_id must match the devid the submit helper writes, and speed 2 is the value the device
    // list is expected to report.
    PlugInRecord r;
    r.device_id = 0x10001;
    r.vendor_id = 0x1209;
    r.product_id = 0x4055;
    r.device_release = 0x0141;
    r.speed = 2;
    r.interface_count = 4;
    r.port = 1;
    exporter_.plugged(r);
    const Bytes config = config_descriptor();
    // Answers up to three descriptor requests the exporter issues after plugging in, and stops
    // early once it asks for no more.
    for (int step = 0; step < 3 && !sent_.empty(); ++step) {
      const Request q = parse_request(take());
      // Byte 3 of the setup packet is the descriptor type in wValue: 1 asks for the device
      // descriptor, and anything else gets the configuration descriptor.
      const Bytes& d = q.setup[3] == 1 ? kDeviceDescriptor : config;
      // The answer is cut to wLength (setup bytes 6 and 7, little-endian), so a 9-byte request
      // gets only the configuration header.
      const Bytes data(d.begin(), d.begin() + std::min<std::size_t>(d.size(), q.setup[6] | q.setup[7] << 8));
      exporter_.device_record(device_reply(q, static_cast<uint32_t>(data.size()), data, false));
    }
    // A null device here means the descriptor exchange did not complete, and log_ is printed to
    // show why.
    ASSERT_NE(exporter_.device(), nullptr) << log_;
  }
  void import() {
    plug();
    exporter_.importer_opened("127.0.0.1:50000", false);
    ASSERT_TRUE(exporter_.importer_input(import_request("1-1"))) << log_;
    ASSERT_TRUE(exporter_.importer_imported());
    // A successful import answers with an 8-byte header followed by the 312-byte device record.
    ASSERT_EQ(exporter_.importer_output().size(), 8u + 312u);
    // Cleared so that later output() calls see only URB replies.
    exporter_.importer_output().clear();
  }
  // Requires sent_ to be non-empty.
  Bytes take() {
    Bytes r = sent_.front();
    sent_.pop_front();
    return r;
  }
  // Returns everything queued for the importer and empties the buffer, so each call sees only what
  // arrived since the previous one.
  Bytes output() {
    Bytes o = exporter_.importer_output();
    exporter_.importer_output().clear();
    return o;
  }

  // The clock starts at a nonzero value, so deadlines can be compared as now_ plus an offset.
  uint64_t now_ = 1000;
  std::deque<Bytes> sent_;
  std::string log_;
  Exporter exporter_;
};

TEST_F(ExporterTest, TheDeviceListCarriesTheDevicesOwnDescriptorFields) {
  plug();
  exporter_.importer_opened("127.0.0.1:50000", false);
  ASSERT_TRUE(exporter_.importer_input(Bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}));
  const Bytes o = output();
  // The reply is a 12-byte header (code, status, device count), one 312-byte device record, and
  // four 4-byte interface entries.
  ASSERT_EQ(o.size(), 12u + 312u + 4u * 4u);
  EXPECT_EQ(rbe32(o, 0), 0x01110005u);
  EXPECT_EQ(rbe32(o, 8), 1u);
  // The bus id sits 256 bytes into the device record, after its path field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&o[12 + 256])), "1-1");
  EXPECT_EQ(rbe32(o, 12 + 0x120), 1u);  // busnum
  EXPECT_EQ(rbe32(o, 12 + 0x128), 2u);  // full speed
  // Vendor and product ids are packed into one word: 0x1209 << 16 | 0x4055.
  EXPECT_EQ(rbe32(o, 12 + 0x12C), 0x12094055u);
  EXPECT_EQ(o[12 + 0x135], 1);  // bConfigurationValue
  EXPECT_EQ(o[12 + 0x137], 4);  // bNumInterfaces
  const Bytes interfaces(o.end() - 16, o.end());
  // One class, subclass and protocol triple per interface number, followed by a pad byte. These
  // are audio 1/1, audio 1/2 twice, and HID 3/0, taken from each interface's alternate setting 0.
  EXPECT_EQ(interfaces, (Bytes{1, 1, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 3, 0, 0, 0}));
  // A device list ends the exchange, so the exporter marks the connection finished.
  EXPECT_TRUE(exporter_.importer_finished());
}

TEST_F(ExporterTest, AnImportOfAnotherBusIdOrBeforeTheDescriptorsAreReadIsRefused) {
  exporter_.importer_opened("127.0.0.1:50000", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
  // Nothing is plugged in yet, so the answer is reply code 0x0003 with status 1.
  EXPECT_EQ(output(), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
  exporter_.importer_closed();
  plug();
  exporter_.importer_opened("127.0.0.1:50001", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-2")));
  EXPECT_EQ(output(), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
  EXPECT_NE(log_.find("import of \"1-2\" by 127.0.0.1:50001 refused"), std::string::npos) << log_;
}

TEST_F(ExporterTest, RequestsAreRenumberedAndRepliesTranslatedToTheStandardForm) {
  import();
  // Control IN split over two reads of the stream: one device request, numbered by the driver.
  const Bytes get = submit(77, 1, 0, 18, {}, {0x80, 6, 0, 1, 0, 0, 18, 0});
  // Twenty bytes is less than the 48-byte header, so nothing can be forwarded yet; the exporter
  // must buffer the partial submit.
  ASSERT_TRUE(exporter_.importer_input(Bytes(get.begin(), get.begin() + 20)));
  EXPECT_TRUE(sent_.empty());
  ASSERT_TRUE(exporter_.importer_input(Bytes(get.begin() + 20, get.end())));
  ASSERT_EQ(sent_.size(), 1u);
  Request q = parse_request(take());
  // The device sees the exporter's own seqnum, and the reply is mapped back to 77.
  EXPECT_NE(q.seqnum, 77u);
  // An IN request carries no data, so only the 48-byte header travels.
  EXPECT_EQ(q.size, 48u);
  exporter_.device_record(device_reply(q, 18, kDeviceDescriptor, false));
  Bytes o = output();
  ASSERT_EQ(o.size(), 48u + 18u);
  // The little-endian device header has been rewritten into a big-endian USB/IP reply with command
  // 3.
  EXPECT_EQ(rbe32(o, 0), 3u);
  EXPECT_EQ(rbe32(o, 4), 77u);
  EXPECT_EQ(rbe32(o, 12), 0u);  // direction and ep are the client's only
  EXPECT_EQ(rbe32(o, 24), 18u);
  EXPECT_EQ(Bytes(o.begin() + 48, o.end()), kDeviceDescriptor);

  // Control OUT with a data stage: the device says 0 bytes, the importer learns the 3 it sent.
  ASSERT_TRUE(exporter_.importer_input(submit(78, 0, 0, 3, {0x80, 0x3E, 0}, {0x22, 1, 0, 1, 1, 0, 3, 0})));
  q = parse_request(take());
  EXPECT_EQ(q.out, (Bytes{0x80, 0x3E, 0}));
  exporter_.device_record(device_reply(q, 0, {}, false));
  o = output();
  ASSERT_EQ(o.size(), 48u);
  EXPECT_EQ(rbe32(o, 4), 78u);
  // The device reported actual length 0 for this OUT transfer, yet the importer is told 3, the
  // length it submitted.
  EXPECT_EQ(rbe32(o, 24), 3u);

  EXPECT_EQ(exporter_.in_flight(), 0u);
}

// The importer's URB as the reply says it: header fields and its own packets.
struct IsoReply {
  // status is read as a signed word, so negative errors such as -104 compare directly.
  uint32_t seqnum, actual, packets;
  int32_t status;
  Bytes data;
  std::vector<std::pair<uint32_t, uint32_t>> lengths;  // length, actual_length
};
// Walks the concatenated replies: a 48-byte header, then actual bytes of data for IN only, then
// one 16-byte descriptor per packet. Length and actual length are read at descriptor offsets 4 and
// 8.
std::vector<IsoReply> iso_replies(const Bytes& o, bool in) {
  std::vector<IsoReply> out;
  std::size_t at = 0;
  while (at + 48 <= o.size()) {
    IsoReply r{rbe32(o, at + 4), rbe32(o, at + 24), rbe32(o, at + 32), static_cast<int32_t>(rbe32(o, at + 20)), {}, {}};
    at += 48;
    if (in) {
      r.data.assign(o.begin() + at, o.begin() + at + r.actual);
      at += r.actual;
    }
    for (uint32_t k = 0; k < r.packets; ++k, at += 16) r.lengths.push_back({rbe32(o, at + 4), rbe32(o, at + 8)});
    out.push_back(r);
  }
  // A leftover or overrun here means the replies were not laid out as expected.
  EXPECT_EQ(at, o.size());
  return out;
}

TEST_F(ExporterTest, SpeakerUrbsOfSixPacketsAreRegroupedIntoTenPacketDeviceRequests) {
  import();
  Bytes urb[4];
  for (uint8_t k = 0; k < 4; ++k) {
    urb[k].resize(192);
    // Each URB gets a different byte pattern, so any run of bytes inside a slot can be traced back
    // to its URB and position.
    for (std::size_t i = 0; i < 192; ++i) urb[k][i] = static_cast<uint8_t>(0x40 * k + i);
  }
  const std::vector<uint32_t> six(6, 32);
  auto check_completed = [this](std::vector<uint32_t> seqnums) {
    auto replies = iso_replies(output(), false);
    ASSERT_EQ(replies.size(), seqnums.size());
    for (std::size_t k = 0; k < replies.size(); ++k) {
      EXPECT_EQ(replies[k].seqnum, seqnums[k]);
      EXPECT_EQ(replies[k].status, 0);
      EXPECT_EQ(replies[k].actual, 192u);
      EXPECT_EQ(replies[k].packets, 6u);
      for (const auto& [len, actual] : replies[k].lengths) {
        EXPECT_EQ(len, 32u);
        EXPECT_EQ(actual, 32u);
      }
    }
  };
  // Up to two slots' worth of the stream complete before the device has acknowledged anything.
  ASSERT_TRUE(exporter_.importer_input(submit(1, 0, 1, 192, urb[0], {}, six)));
  // URB 1 holds 6 packets, which waits in a slot of kSlotPackets (10). The URB still completes at
  // once, and a flush deadline is armed.
  EXPECT_TRUE(sent_.empty());  // six packets do not fill a slot
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(now_ + kSlotFlushMs));
  check_completed({1});
  ASSERT_TRUE(exporter_.importer_input(submit(2, 0, 1, 192, urb[1], {}, six)));
  // 6 + 6 = 12 packets: the first 10 fill slot 1 and are sent, and 2 packets of URB 2 wait in slot
  // 2.
  ASSERT_EQ(sent_.size(), 1u);
  const Request slot1 = parse_request(take());
  EXPECT_EQ(slot1.length, 320u);  // ten packets: all of URB 1 and four of URB 2
  EXPECT_EQ(slot1.packets, kSlotPackets);
  Bytes expected(urb[0]);
  expected.insert(expected.end(), urb[1].begin(), urb[1].begin() + 128);
  EXPECT_EQ(slot1.out, expected);
  // URB 3 brings slot 2 to 8 packets. Both URB 2 and URB 3 complete, since they lie within two
  // slots of the stream.
  ASSERT_TRUE(exporter_.importer_input(submit(3, 0, 1, 192, urb[2], {}, six)));
  check_completed({2, 3});

  // The fourth URB runs more than two slots ahead: it waits for the device's acknowledgement.
  ASSERT_TRUE(exporter_.importer_input(submit(4, 0, 1, 192, urb[3], {}, six)));
  // 8 + 6 = 14 packets fill slot 2 (2 from URB 2, 6 from URB 3, 2 from URB 4), leaving 4 packets
  // of URB 4 waiting.
  ASSERT_EQ(sent_.size(), 1u);
  const Request slot2 = parse_request(take());
  expected.assign(urb[1].begin() + 128, urb[1].end());
  expected.insert(expected.end(), urb[2].begin(), urb[2].end());
  expected.insert(expected.end(), urb[3].begin(), urb[3].begin() + 64);
  EXPECT_EQ(slot2.out, expected);
  // URB 4 reaches past the two slots the device has not yet acknowledged, so its completion waits.
  EXPECT_TRUE(output().empty());
  exporter_.device_record(device_reply(slot1, 0, {}, true));
  check_completed({4});

  // The stream pauses with four packets in a partly filled slot: it goes to the device short once
  // the pause is long enough.
  now_ += kSlotFlushMs - 1;
  // One millisecond short of the pause, the partial slot must stay put.
  ASSERT_TRUE(exporter_.tick());
  EXPECT_TRUE(sent_.empty());
  now_ += 1;
  ASSERT_TRUE(exporter_.tick());
  ASSERT_EQ(sent_.size(), 1u);
  const Request slot3 = parse_request(take());
  EXPECT_EQ(slot3.length, 128u);
  EXPECT_EQ(slot3.packets, 4u);
  EXPECT_EQ(slot3.out, Bytes(urb[3].begin() + 64, urb[3].end()));
  // Once nothing waits in a partial slot, no deadline remains.
  EXPECT_FALSE(exporter_.deadline().has_value());
  exporter_.device_record(device_reply(slot2, 0, {}, true));
  exporter_.device_record(device_reply(slot3, 0, {}, true));
  // The acknowledgements for slots 2 and 3 produce no importer output, because every URB in them
  // has already been answered.
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(exporter_.in_flight(), 0u);
}

// A stream's last packets may wait in a partly filled slot after their URB has completed; when
// the host then switches the interface's alternate setting (the stream stops), they go first, so
// that the device never receives audio for a stream it has already closed.
TEST_F(ExporterTest, ASpeakerStreamsLastPacketsReachTheDeviceBeforeItsInterfaceChanges) {
  import();
  ASSERT_TRUE(exporter_.importer_input(submit(1, 0, 1, 192, Bytes(192, 0x11), {}, std::vector<uint32_t>(6, 32))));
  EXPECT_EQ(iso_replies(output(), false).size(), 1u);
  EXPECT_TRUE(sent_.empty());
  // A standard request to an interface: bRequest 0x0B is SET_INTERFACE, wValue is alternate
  // setting 0, and wIndex is interface 1.
  const Bytes set_interface = {0x01, 0x0B, 0, 0, 1, 0, 0, 0};  // interface 1, alternate setting 0
  // A control OUT without a data stage, so both the length and the data are empty.
  ASSERT_TRUE(exporter_.importer_input(submit(2, 0, 0, 0, {}, set_interface)));
  ASSERT_EQ(sent_.size(), 2u);
  // The six waiting packets leave as a short slot, ahead of the control request.
  const Request tail = parse_request(take());
  EXPECT_EQ(tail.ep, 1u);
  EXPECT_EQ(tail.packets, 6u);
  EXPECT_EQ(tail.out, Bytes(192, 0x11));
  const Request control = parse_request(take());
  EXPECT_EQ(control.ep, 0u);
  EXPECT_EQ(control.setup[1], 0x0B);
  EXPECT_FALSE(exporter_.deadline().has_value());
}

// The kernel's audio driver keeps only a few six-packet speaker URBs in flight and submits the
// next one only when one completes, while the device acknowledges one ten-packet slot per 10 ms
// (when its render thread has played it). A second of audio must take about a second, the device
// must get whole slots, and nothing may pile up on either side.
TEST_F(ExporterTest, ASpeakerStreamWithFewUrbsInFlightIsPacedByTheDeviceAlone) {
  import();
  constexpr uint32_t kPacket = 32;
  constexpr uint32_t kUrbPackets = 6;
  // 167 × 6 = 1002 packets, which fills 100 ten-packet slots and leaves a last slot of 2.
  constexpr uint32_t kUrbs = 167;              // 1002 packets: one second of audio
  constexpr uint64_t kRenderPeriodMs = 10;
  constexpr std::size_t kDeviceRing = 16;
  constexpr uint64_t kGiveUpMs = 5000;
  // Each pass simulates an importer that keeps this many URBs outstanding and submits a new one
  // only when one completes.
  for (uint32_t in_flight : {3u, 2u}) {
    SCOPED_TRACE("URBs in flight: " + std::to_string(in_flight));
    const std::vector<uint32_t> six(kUrbPackets, kPacket);
    uint32_t submitted = 0;
    uint32_t completed = 0;
    auto submit_next = [&] {
      ++submitted;
      ASSERT_TRUE(exporter_.importer_input(submit(submitted, 0, 1, kPacket * kUrbPackets,
                                                  Bytes(kPacket * kUrbPackets, static_cast<uint8_t>(submitted)), {},
                                                  six)))
          << log_;
    };
    for (uint32_t k = 0; k < in_flight; ++k) submit_next();
    std::deque<Request> at_device;
    std::vector<uint32_t> slot_packets;
    std::size_t most_at_device = 0;
    const uint64_t start = now_;
    // The loop runs until every URB has completed, the simulated device has drained, and no
    // partial slot is waiting for its flush, or until 5 seconds have passed.
    while (now_ - start < kGiveUpMs && (completed < kUrbs || !at_device.empty() || exporter_.deadline())) {
      ++now_;
      ASSERT_TRUE(exporter_.tick());
      while (!sent_.empty()) {
        at_device.push_back(parse_request(take()));
        slot_packets.push_back(at_device.back().packets);
      }
      most_at_device = std::max(most_at_device, at_device.size());
      // The simulated device plays and acknowledges one slot every 10 ms, in the order the slots
      // arrived.
      if ((now_ - start) % kRenderPeriodMs == 0 && !at_device.empty()) {
        exporter_.device_record(device_reply(at_device.front(), 0, {}, true));
        at_device.pop_front();
      }
      for (const auto& r : iso_replies(output(), false)) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.actual, kPacket * kUrbPackets);
        ++completed;
        // A completion triggers the next submission, as the audio driver does.
        if (submitted < kUrbs) submit_next();
      }
      EXPECT_LE(exporter_.in_flight(), in_flight);
    }
    EXPECT_EQ(completed, kUrbs);
    // 101 device requests at one per 10 ms take about 1010 ms, so 1100 ms allows some slack and
    // still catches slower pacing.
    EXPECT_LE(now_ - start, 1100u) << "one second of audio took " << now_ - start << " ms";
    EXPECT_LE(most_at_device, kDeviceRing);
    uint32_t total = 0;
    for (std::size_t k = 0; k < slot_packets.size(); ++k) {
      total += slot_packets[k];
      if (k + 1 < slot_packets.size()) {
        // Only the last request may be short; with 1002 packets it carries 2.
        EXPECT_EQ(slot_packets[k], kSlotPackets) << "device request " << k;
      }
    }
    EXPECT_EQ(total, kUrbs * kUrbPackets);
    // Reconnects and imports again, so the next pass starts with a fresh importer whose seqnums
    // begin again at 1.
    exporter_.importer_closed();
    exporter_.importer_opened("127.0.0.1:50001", false);
    ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
    output();
  }
}

TEST_F(ExporterTest, MicrophoneUrbsOfOnePacketAreServedFromOneTenMillisecondDeviceSlot) {
  import();
  // Three one-packet IN URBs on endpoint 2, the 0x82 microphone endpoint.
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(exporter_.importer_input(submit(seq, 1, 2, 32, {}, {}, {32})));
  ASSERT_EQ(sent_.size(), 1u);  // one slot asked for, not three
  const Request slot = parse_request(take());
  // The slot asks for ten 32-byte packets at once.
  EXPECT_EQ(slot.length, 320u);
  EXPECT_EQ(slot.ep, 2u);
  Bytes pcm(320);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  exporter_.device_record(device_reply(slot, 320, pcm, true));
  auto replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(replies[k].seqnum, k + 1);
    EXPECT_EQ(replies[k].actual, 32u);
    ASSERT_EQ(replies[k].lengths.size(), 1u);
    EXPECT_EQ(replies[k].lengths[0].second, 32u);
    // URBs are served in submission order, so URB k gets bytes 32k to 32k + 31 of the slot.
    EXPECT_EQ(replies[k].data, Bytes(pcm.begin() + 32 * k, pcm.begin() + 32 * (k + 1)));
  }
  // The rest of the slot serves the next seven URBs at once; the eighth asks for a new slot.
  for (uint32_t seq = 4; seq <= 10; ++seq) ASSERT_TRUE(exporter_.importer_input(submit(seq, 1, 2, 32, {}, {}, {32})));
  EXPECT_TRUE(sent_.empty());
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies.back().data, Bytes(pcm.end() - 32, pcm.end()));
  ASSERT_TRUE(exporter_.importer_input(submit(11, 1, 2, 32, {}, {}, {32})));
  EXPECT_EQ(sent_.size(), 1u);
  // Unlinked while waiting for the slot: -104 at once, and the slot's data goes to the next URB.
  ASSERT_TRUE(exporter_.importer_input(unlink(12, 11)));
  // -104 is Linux's -ECONNRESET, the status given to an unlinked URB.
  EXPECT_EQ(static_cast<int32_t>(rbe32(output(), 20)), -104);
  ASSERT_TRUE(exporter_.importer_input(submit(13, 1, 2, 32, {}, {}, {32})));
  // URB 13 reuses the slot request already made for URB 11, so no second request is sent.
  EXPECT_EQ(sent_.size(), 1u);
  exporter_.device_record(device_reply(parse_request(take()), 320, pcm, true));
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seqnum, 13u);
  EXPECT_EQ(replies[0].data, Bytes(pcm.begin(), pcm.begin() + 32));
}

TEST_F(ExporterTest, UnlinksAreAnsweredByTheDriverAndTheDevicesLateReplyIsDropped) {
  import();
  // An interrupt IN on endpoint 3, with no packets.
  ASSERT_TRUE(exporter_.importer_input(submit(10, 1, 3, 64, {})));
  const Request outstanding = parse_request(take());
  ASSERT_TRUE(exporter_.importer_input(unlink(11, 10)));
  EXPECT_TRUE(sent_.empty());  // the device hears nothing of it
  Bytes o = output();
  ASSERT_EQ(o.size(), 48u);
  // Command 4 is the unlink reply; it carries the unlink's own seqnum, and its status sits at
  // offset 20.
  EXPECT_EQ(rbe32(o, 0), 4u);
  EXPECT_EQ(rbe32(o, 4), 11u);
  EXPECT_EQ(static_cast<int32_t>(rbe32(o, 20)), -104);
  // The exporter has already answered for this request, so the device's later reply must be
  // dropped.
  exporter_.device_record(device_reply(outstanding, 33, Bytes(33), false));
  EXPECT_TRUE(output().empty());

  // An unlink after the answer: status 0.
  ASSERT_TRUE(exporter_.importer_input(submit(12, 1, 3, 64, {})));
  exporter_.device_record(device_reply(parse_request(take()), 0, {}, false));
  EXPECT_EQ(output().size(), 48u);
  ASSERT_TRUE(exporter_.importer_input(unlink(13, 12)));
  o = output();
  ASSERT_EQ(o.size(), 48u);
  // The URB had already completed, so there was nothing to cancel, and the status is 0.
  EXPECT_EQ(rbe32(o, 20), 0u);
}

TEST_F(ExporterTest, AnImporterThatLeavesLeavesNoReplyBehindForTheNext) {
  import();
  ASSERT_TRUE(exporter_.importer_input(submit(5, 1, 3, 64, {})));
  const Request q = parse_request(take());
  // Closing the importer forgets its outstanding URBs, so a device reply that arrives later has no
  // one to go to.
  exporter_.importer_closed();
  EXPECT_EQ(exporter_.in_flight(), 0u);
  exporter_.importer_opened("127.0.0.1:50002", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
  output();
  // The old request's reply arrives after a new importer has connected, and must not reach it.
  exporter_.device_record(device_reply(q, 33, Bytes(33), false));
  EXPECT_TRUE(output().empty());
}

// name labels the trace, input is fed to the exporter in one read, and reason is a substring the
// log must contain.
struct HostileCase {
  const char* name;
  Bytes input;
  const char* reason;
};

TEST_F(ExporterTest, HostileInputClosesTheConnectionWithAReasonAndNeverReachesTheDevice) {
  std::vector<HostileCase> cases = {
      {"unknown command", [] { Bytes b = submit(1, 1, 0, 0, {}); b[3] = 9; return b; }(), "unknown command 9"},
      {"wrong direction", submit(1, 7, 1, 0, {}), "wrong direction 7"},
      {"endpoint out of range", submit(1, 1, 16, 0, {}), "endpoint 16 out of range"},
      {"endpoint the device lacks", submit(1, 1, 5, 8, {}), "no endpoint 5 IN"},
      {"IN request on an OUT endpoint", submit(1, 1, 1, 32, {}, {}, {32}), "no endpoint 1 IN"},
      {"huge length", submit(1, 0, 1, 0x7FFFFFFF, {}), "too large"},
      {"isochronous without packets", submit(1, 0, 1, 32, Bytes(32), {}, {}, 0), "isochronous packet count 0"},
      {"isochronous packet flood", submit(1, 1, 2, 32, {}, {}, {}, 100000), "isochronous packet count 100000"},
      {"setup disagrees with direction", submit(1, 0, 0, 18, Bytes(18), {0x80, 6, 0, 1, 0, 0, 18, 0}),
       "direction disagrees"},
      {"control longer than its setup", submit(1, 1, 0, 64, {}, {0x80, 6, 0, 1, 0, 0, 18, 0}),
       "control transfer length 64 differs from its setup packet's 18"},
      {"control OUT shorter than its setup", submit(1, 0, 0, 2, Bytes(2), {0x21, 9, 0, 2, 3, 0, 33, 0}),
       "control transfer length 2 differs from its setup packet's 33"},
      {"packet beyond the buffer",
       [] {
         Bytes b = submit(1, 1, 2, 32, {}, {}, {32});
         // With no OUT data, the first descriptor starts at byte 48; its length field is at +4,
         // and +3 within that field is its low byte.
         b[48 + 4 + 3] = 64;  // length 64 in a 32-byte buffer
         return b;
       }(),
       "beyond the buffer"},
      {"seqnum reused", [] {
         // The first interrupt request is still outstanding when the second arrives with the same
         // seqnum.
         Bytes b = submit(1, 1, 3, 64, {});
         Bytes c = submit(1, 1, 3, 64, {});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(), "seqnum 1 reused"},
      {"unlink flood", [] {
         Bytes b;
         for (uint32_t i = 0; i < 100; ++i) {
           // Every unlink targets a seqnum that was never submitted.
           Bytes u = unlink(100 + i, 5000 + i);
           b.insert(b.end(), u.begin(), u.end());
         }
         return b;
       }(), "a flood of unlinks"},
      {"too many in flight", [] {
         Bytes b;
         for (uint32_t i = 0; i < 70; ++i) {
           // Distinct seqnums, none of them answered, so they all stay in flight.
           Bytes s = submit(1 + i, 1, 3, 64, {});
           b.insert(b.end(), s.begin(), s.end());
         }
         return b;
       }(), "URBs in flight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    log_.clear();
    // Each case starts from an unplugged device and a new import, so no earlier case's state
    // carries over.
    exporter_.importer_closed();
    exporter_.unplugged();
    import();
    // false from importer_input means the connection is to be closed.
    EXPECT_FALSE(exporter_.importer_input(c.input));
    EXPECT_NE(log_.find(std::string("closing the connection of 127.0.0.1:50000: ")), std::string::npos) << log_;
    EXPECT_NE(log_.find(c.reason), std::string::npos) << log_;
    // Whatever reached the device before the fault is a well-formed submit request.
    for (const auto& r : sent_) {
      const Request q = parse_request(r);
      EXPECT_EQ(q.command, 1u);
      EXPECT_LE(q.ep, 3u);
      EXPECT_LE(q.direction, 1u);
      EXPECT_EQ(q.size, 48u + (q.direction == 0 ? q.length : 0));
    }
  }
}

TEST_F(ExporterTest, HandshakeGarbageIsRefused) {
  const std::vector<std::pair<Bytes, const char*>> cases = {
      {{0x02, 0x00, 0x80, 0x05, 0, 0, 0, 0}, "unknown protocol version"},
      {{0x01, 0x11, 0x12, 0x34, 0, 0, 0, 0}, "unknown request 0x1234"},
  };
  plug();
  for (const auto& [bytes, reason] : cases) {
    log_.clear();
    exporter_.importer_opened("127.0.0.1:50000", false);
    EXPECT_FALSE(exporter_.importer_input(bytes));
    EXPECT_NE(log_.find(reason), std::string::npos) << log_;
    exporter_.importer_closed();
  }
}

TEST_F(ExporterTest, AnImporterThatDoesNotReadIsDroppedAtTheBacklogBound) {
  import();
  uint32_t seq = 1;
  while (!exporter_.importer_overrun() && seq < 100000) {
    // Each GET_DESCRIPTOR for the configuration with wLength 4096 adds 48 + 4096 bytes of reply
    // that are never read, until the exporter reports an overrun. The 100000 cap stops the loop if
    // it never does.
    ASSERT_TRUE(exporter_.importer_input(submit(seq++, 1, 0, 4096, {}, {0x80, 6, 0, 2, 0, 0, 0, 16})));
    const Request q = parse_request(take());
    exporter_.device_record(device_reply(q, 4096, Bytes(4096), false));
  }
  EXPECT_TRUE(exporter_.importer_overrun());
  // Output stops growing at the bound; replies beyond it are not queued.
  EXPECT_LE(exporter_.importer_output().size(), kMaxImporterBacklog);
  EXPECT_NE(log_.find("does not read its replies"), std::string::npos);
}

}  // namespace
