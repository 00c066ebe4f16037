// Hostile importers: malformed URBs and handshakes close the connection with a reason before
// anything reaches the device, and an importer that does not read is dropped at the backlog bound.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unit/busdriver/exporter_fixture.h"

namespace {

using namespace exporter_test;

// reason is a substring the log must contain once the connection is refused.
struct HostileCase {
  const char* name;
  Bytes input;
  const char* reason;
};

TEST_F(ExporterTest, HostileInputClosesTheConnectionWithAReasonAndNeverReachesTheDevice) {
  std::vector<HostileCase> cases = {
      {"unknown command",
       [] {
         // Byte 3 is the command word's low byte, so command 1 becomes 9.
         Bytes b = submit(1, 1, 0, 0, {});
         b[3] = 9;
         return b;
       }(),
       "unknown command 9"},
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
         // 48 header bytes (an IN carries no data), then the first descriptor's length word at +4,
         // whose low byte is at +3.
         b[48 + 4 + 3] = 64;  // length 64 in a 32-byte buffer
         return b;
       }(),
       "beyond the buffer"},
      {"seqnum reused",
       [] {
         // Both use seqnum 1 in a single input: the first may reach the device, and the second
         // must trip the check.
         Bytes b = submit(1, 1, 3, 64, {});
         Bytes c = submit(1, 1, 3, 64, {});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       "seqnum 1 reused"},
      {"unlink flood",
       [] {
         Bytes b;
         // Each unlinks a seqnum that was never submitted.
         for (uint32_t i = 0; i < 100; ++i) {
           Bytes u = unlink(100 + i, 5000 + i);
           b.insert(b.end(), u.begin(), u.end());
         }
         return b;
       }(),
       "a flood of unlinks"},
      {"too many in flight",
       [] {
         Bytes b;
         // Seventy interrupt IN submits on endpoint 3, none of them answered.
         for (uint32_t i = 0; i < 70; ++i) {
           Bytes s = submit(1 + i, 1, 3, 64, {});
           b.insert(b.end(), s.begin(), s.end());
         }
         return b;
       }(),
       "URBs in flight"},
      {"speaker audio far beyond what may wait for the device",
       [] {
         // Two URBs of the most packets: over two hundred slots for a ring of sixteen.
         Bytes b;
         for (uint32_t i = 0; i < 2; ++i) {
           // Each packet is 1 byte, so each URB's data is kMaxIsoPackets bytes.
           Bytes s =
               submit(1 + i, 0, 1, kMaxIsoPackets, Bytes(kMaxIsoPackets), {}, std::vector<uint32_t>(kMaxIsoPackets, 1));
           b.insert(b.end(), s.begin(), s.end());
         }
         return b;
       }(),
       "isochronous OUT slots waiting for the device"},
  };
  // Closing and unplugging before import() replugs gives each case a fresh device and connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    log_.clear();
    exporter_.importer_closed();
    exporter_.unplugged();
    import();
    EXPECT_FALSE(exporter_.importer_input(c.input));
    EXPECT_NE(log_.find(std::string("closing the connection of 127.0.0.1:50000: ")), std::string::npos) << log_;
    EXPECT_NE(log_.find(c.reason), std::string::npos) << log_;
    // Whatever reached the device before the fault is a well-formed submit request.
    for (const auto& r : sent_) {
      const Request q = parse_request(r);
      EXPECT_EQ(q.command, 1u);
      EXPECT_LE(q.ep, 3u);
      EXPECT_LE(q.direction, 1u);
      // An OUT carries length data bytes after the header, and an IN carries none.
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
  // Each case opens its own connection against the already plugged device and closes it
  // afterwards.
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
  // The setup's wLength is 0 | 16 << 8 = 4096, matching the transfer length. Each reply queues 48
  // + 4096 bytes that are never read, until the exporter reports overrun. The seqnum cap stops the
  // loop if it never does.
  while (!exporter_.importer_overrun() && seq < 100000) {
    ASSERT_TRUE(exporter_.importer_input(submit(seq++, 1, 0, 4096, {}, {0x80, 6, 0, 2, 0, 0, 0, 16})));
    const Request q = parse_request(take());
    exporter_.device_record(device_reply(q, 4096, Bytes(4096), false));
  }
  EXPECT_TRUE(exporter_.importer_overrun());
  // Dropping the importer must not leave more than the bound queued.
  EXPECT_LE(exporter_.importer_output().size(), kMaxImporterBacklog);
  EXPECT_NE(log_.find("does not read its replies"), std::string::npos);
}

}  // namespace
