/*
 * Helpers that build and parse the byte records passing between the exporter, the importer and the
 * test's device, plus a fixture that captures what the exporter sends. Records for the device pile
 * up in sent_, and replies reach the exporter through device_record. plug() answers the driver's
 * descriptor reads, and import() then completes the importer's handshake. Most tests call import()
 * first, send URBs, take() each device request, feed device_reply back and read the translated
 * result with output().
 */
#pragma once
// The exporter against a device played by the test (answering as the device's link loop does:
// little-endian reply headers, ten isochronous descriptors, actual_length 0 for OUT), and the
// importer's records the tests send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "busdriver/exporter.h"

namespace exporter_test {

using namespace busdriver;

using Bytes = std::vector<uint8_t>;

// Most significant byte first, so 0x10001 is appended as 00 01 00 01.
inline void be32(Bytes& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Least significant byte first, as in the device's reply headers.
inline void le32(Bytes& o, uint32_t v) {
  for (int s = 0; s < 32; s += 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Reads a big-endian word at byte offset at, with no bounds check: the caller needs at + 4 <=
// b.size().
inline uint32_t rbe32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Device 0x1209:0x4055, one configuration: audio control, two audio streaming interfaces (ISO
// OUT 0x01, ISO IN 0x82), HID (interrupt IN 0x83).
inline const Bytes kDeviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x09, 0x12, 0x55, 0x40, 0x41, 0x01, 0, 0, 0, 1};
// The header's total length is patched in after the nine descriptors are joined: 9 + 75 = 84
// bytes, which fits in the low byte c[2], so c[3] stays 0.
inline Bytes config_descriptor() {
  Bytes c = {9, 2, 0, 0, 4, 1, 0, 0x80, 50};
  const Bytes ifs[] = {{9, 4, 0, 0, 0, 1, 1, 0, 0},  {9, 4, 1, 0, 0, 1, 2, 0, 0}, {9, 4, 1, 1, 1, 1, 2, 0, 0},
                       {7, 5, 0x01, 0x09, 32, 0, 1}, {9, 4, 2, 0, 0, 1, 2, 0, 0}, {9, 4, 2, 1, 1, 1, 2, 0, 0},
                       {7, 5, 0x82, 0x05, 32, 0, 1}, {9, 4, 3, 0, 1, 3, 0, 0, 0}, {7, 5, 0x83, 0x03, 64, 0, 1}};
  for (const auto& d : ifs) c.insert(c.end(), d.begin(), d.end());
  c[2] = static_cast<uint8_t>(c.size());
  return c;
}

// A request the exporter sent to the device, decoded from big-endian words; size is the whole
// record's length, so tests can check how many bytes followed the 48-byte header.
struct Request {
  uint32_t command, seqnum, direction, ep, length, packets;
  uint8_t setup[8];
  Bytes out;
  std::size_t size;
};

// Fixed offsets: command at 0, seqnum at 4, direction at 12, ep at 16, length at 24, packets at
// 32, setup at 40 to 47 and data from 48. The record must hold at least 48 bytes.
inline Request parse_request(const Bytes& r) {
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
inline Bytes device_reply(const Request& q, uint32_t actual, const Bytes& data, bool iso, int32_t status = 0) {
  Bytes r;
  // Twelve words (48 bytes): command 3, the request's seqnum, direction and ep echoed, then
  // status, actual length and packet count.
  for (uint32_t w : {uint32_t{3}, q.seqnum, uint32_t{0}, q.direction, q.ep, static_cast<uint32_t>(status), actual,
                     uint32_t{0}, q.packets, uint32_t{0}, uint32_t{0}, uint32_t{0}}) {
    le32(r, w);
  }
  r.insert(r.end(), data.begin(), data.end());
  if (iso) {
    // Packet i sits at offset i * (length / 10) with length / 10 bytes. For length 32 that gives 3
    // bytes per packet at offsets 0, 3 … 27, and the 2-byte remainder is dropped.
    for (uint32_t i = 0; i < 10; ++i) {
      for (uint32_t w : {i * (q.length / 10), q.length / 10, q.length / 10, uint32_t{0}}) le32(r, w);
    }
  }
  return r;
}

// Ten words (40 bytes): command 1, device id 0x10001 and the packet count, then 8 setup bytes, OUT
// data and one descriptor per iso entry. packets_field sets the count only when iso is empty, so
// tests can claim packets without describing them.
inline Bytes submit(uint32_t seq, uint32_t dir, uint32_t ep, uint32_t length, const Bytes& out, const Bytes& setup = {},
                    const std::vector<uint32_t>& iso = {}, uint32_t packets_field = 0) {
  Bytes r;
  for (uint32_t w : {uint32_t{1}, seq, uint32_t{0x10001}, dir, ep, uint32_t{0}, length, uint32_t{0},
                     iso.empty() ? packets_field : static_cast<uint32_t>(iso.size()), uint32_t{0}}) {
    be32(r, w);
  }
  Bytes s = setup;
  s.resize(8, 0);
  r.insert(r.end(), s.begin(), s.end());
  r.insert(r.end(), out.begin(), out.end());
  // Offsets run on from the previous packet, so {1, 1} gives offsets 0 and 1.
  uint32_t off = 0;
  for (uint32_t len : iso) {
    for (uint32_t w : {off, len, uint32_t{0}, uint32_t{0}}) be32(r, w);
    off += len;
  }
  return r;
}

inline Bytes unlink(uint32_t seq, uint32_t target) {
  Bytes r;
  // Command 2, with the seqnum to unlink as the sixth word (offset 20), zero-padded to 48 bytes.
  for (uint32_t w : {uint32_t{2}, seq, uint32_t{0x10001}, uint32_t{0}, uint32_t{0}, target}) be32(r, w);
  r.resize(48, 0);
  return r;
}

inline Bytes import_request(const std::string& busid) {
  Bytes r = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  // The bus id is copied into a zero-filled 32-byte field after the 8-byte header.
  Bytes id(32, 0);
  std::copy(busid.begin(), busid.end(), id.begin());
  r.insert(r.end(), id.begin(), id.end());
  return r;
}

class ExporterTest : public ::testing::Test {
 protected:
  // The callbacks use sent_, log_ and now_, which are declared before exporter_, so they are built
  // first. The send callback always reports success.
  ExporterTest()
      : exporter_(
            [this](Bytes&& r) {
              sent_.push_back(r);
              return true;
            },
            [this](const std::string& line) { log_ += line + "\n"; }, [this] { return now_; }) {}

  // Plugs the device in and answers the driver's own descriptor requests.
  void plug() {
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
    // setup[3] is the descriptor type (1 = device, otherwise configuration). Each answer is cut to
    // the setup's length: a 9-byte configuration read gets only the header.
    for (int step = 0; step < 3 && !sent_.empty(); ++step) {
      const Request q = parse_request(take());
      const Bytes& d = q.setup[3] == 1 ? kDeviceDescriptor : config;
      const Bytes data(d.begin(), d.begin() + std::min<std::size_t>(d.size(), q.setup[6] | q.setup[7] << 8));
      exporter_.device_record(device_reply(q, static_cast<uint32_t>(data.size()), data, false));
    }
    ASSERT_NE(exporter_.device(), nullptr) << log_;
  }
  // The reply is an 8-byte header plus the 312-byte device record. It is cleared so tests see only
  // later replies.
  void import() {
    plug();
    exporter_.importer_opened("127.0.0.1:50000", false);
    ASSERT_TRUE(exporter_.importer_input(import_request("1-1"))) << log_;
    ASSERT_TRUE(exporter_.importer_imported());
    ASSERT_EQ(exporter_.importer_output().size(), 8u + 312u);
    exporter_.importer_output().clear();
  }
  // Needs sent_ to be non-empty.
  Bytes take() {
    Bytes r = sent_.front();
    sent_.pop_front();
    return r;
  }
  Bytes output() {
    Bytes o = exporter_.importer_output();
    exporter_.importer_output().clear();
    return o;
  }

  uint64_t now_ = 1000;
  std::deque<Bytes> sent_;
  std::string log_;
  Exporter exporter_;
};

}  // namespace exporter_test
