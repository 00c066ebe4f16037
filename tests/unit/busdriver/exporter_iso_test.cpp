// Isochronous streams: the importer's speaker URBs regrouped into the device's ten-packet slots and
// paced by its acknowledgements, microphone URBs served from one slot at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/busdriver/exporter_fixture.h"

namespace {

using namespace exporter_test;

// The importer's URB as the reply says it: header fields and its own packets.
struct IsoReply {
  uint32_t seqnum, actual, packets;
  int32_t status;
  Bytes data;
  std::vector<std::pair<uint32_t, uint32_t>> lengths;  // length, actual_length
};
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
  EXPECT_EQ(at, o.size());
  return out;
}

TEST_F(ExporterTest, SpeakerUrbsOfSixPacketsAreRegroupedIntoTenPacketDeviceRequests) {
  import();
  Bytes urb[4];
  for (uint8_t k = 0; k < 4; ++k) {
    urb[k].resize(192);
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
  EXPECT_TRUE(sent_.empty());  // six packets do not fill a slot
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(now_ + kSlotFlushMs));
  check_completed({1});
  ASSERT_TRUE(exporter_.importer_input(submit(2, 0, 1, 192, urb[1], {}, six)));
  ASSERT_EQ(sent_.size(), 1u);
  const Request slot1 = parse_request(take());
  EXPECT_EQ(slot1.length, 320u);  // ten packets: all of URB 1 and four of URB 2
  EXPECT_EQ(slot1.packets, kSlotPackets);
  Bytes expected(urb[0]);
  expected.insert(expected.end(), urb[1].begin(), urb[1].begin() + 128);
  EXPECT_EQ(slot1.out, expected);
  ASSERT_TRUE(exporter_.importer_input(submit(3, 0, 1, 192, urb[2], {}, six)));
  check_completed({2, 3});

  // The fourth URB runs more than two slots ahead: it waits for the device's acknowledgement.
  ASSERT_TRUE(exporter_.importer_input(submit(4, 0, 1, 192, urb[3], {}, six)));
  ASSERT_EQ(sent_.size(), 1u);
  const Request slot2 = parse_request(take());
  expected.assign(urb[1].begin() + 128, urb[1].end());
  expected.insert(expected.end(), urb[2].begin(), urb[2].end());
  expected.insert(expected.end(), urb[3].begin(), urb[3].begin() + 64);
  EXPECT_EQ(slot2.out, expected);
  EXPECT_TRUE(output().empty());
  exporter_.device_record(device_reply(slot1, 0, {}, true));
  const uint64_t answered = now_;
  check_completed({4});

  // The stream pauses with four packets in a partly filled slot: it goes to the device short once
  // the pause is long enough.
  now_ += kSlotFlushMs - 1;
  ASSERT_TRUE(exporter_.tick());
  EXPECT_TRUE(sent_.empty());
  now_ += 1;
  ASSERT_TRUE(exporter_.tick());
  ASSERT_EQ(sent_.size(), 1u);
  const Request slot3 = parse_request(take());
  EXPECT_EQ(slot3.length, 128u);
  EXPECT_EQ(slot3.packets, 4u);
  EXPECT_EQ(slot3.out, Bytes(urb[3].begin() + 64, urb[3].end()));
  // Nothing more to flush; only the device's patience runs, from its last answer.
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(answered + kOutAnswerPatienceMs));
  exporter_.device_record(device_reply(slot2, 0, {}, true));
  exporter_.device_record(device_reply(slot3, 0, {}, true));
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(exporter_.in_flight(), 0u);
  EXPECT_FALSE(exporter_.deadline().has_value());
}

// A stream's last packets may wait in a partly filled slot after their URB has completed; when
// the host then switches the interface's alternate setting (the stream stops), they go first, so
// that the device never receives audio for a stream it has already closed.
TEST_F(ExporterTest, ASpeakerStreamsLastPacketsReachTheDeviceBeforeItsInterfaceChanges) {
  import();
  ASSERT_TRUE(exporter_.importer_input(submit(1, 0, 1, 192, Bytes(192, 0x11), {}, std::vector<uint32_t>(6, 32))));
  EXPECT_EQ(iso_replies(output(), false).size(), 1u);
  EXPECT_TRUE(sent_.empty());
  const Bytes set_interface = {0x01, 0x0B, 0, 0, 1, 0, 0, 0};  // interface 1, alternate setting 0
  ASSERT_TRUE(exporter_.importer_input(submit(2, 0, 0, 0, {}, set_interface)));
  ASSERT_EQ(sent_.size(), 2u);
  const Request tail = parse_request(take());
  EXPECT_EQ(tail.ep, 1u);
  EXPECT_EQ(tail.packets, 6u);
  EXPECT_EQ(tail.out, Bytes(192, 0x11));
  const Request control = parse_request(take());
  EXPECT_EQ(control.ep, 0u);
  EXPECT_EQ(control.setup[1], 0x0B);
  // Nothing more to flush; only the device's patience with the slot it now holds runs.
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(now_ + kOutAnswerPatienceMs));
}

// The kernel's audio driver keeps only a few six-packet speaker URBs in flight and submits the
// next one only when one completes, while the device acknowledges one ten-packet slot per 10 ms
// (when its render thread has played it). A second of audio must take about a second, the device
// must get whole slots, and nothing may pile up on either side.
TEST_F(ExporterTest, ASpeakerStreamWithFewUrbsInFlightIsPacedByTheDeviceAlone) {
  import();
  constexpr uint32_t kPacket = 32;
  constexpr uint32_t kUrbPackets = 6;
  constexpr uint32_t kUrbs = 167;              // 1002 packets: one second of audio
  constexpr uint64_t kRenderPeriodMs = 10;
  constexpr std::size_t kDeviceRing = 16;
  constexpr uint64_t kGiveUpMs = 5000;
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
    while (now_ - start < kGiveUpMs && (completed < kUrbs || !at_device.empty() || exporter_.deadline())) {
      ++now_;
      ASSERT_TRUE(exporter_.tick());
      while (!sent_.empty()) {
        at_device.push_back(parse_request(take()));
        slot_packets.push_back(at_device.back().packets);
      }
      most_at_device = std::max(most_at_device, at_device.size());
      if ((now_ - start) % kRenderPeriodMs == 0 && !at_device.empty()) {
        exporter_.device_record(device_reply(at_device.front(), 0, {}, true));
        at_device.pop_front();
      }
      for (const auto& r : iso_replies(output(), false)) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.actual, kPacket * kUrbPackets);
        ++completed;
        if (submitted < kUrbs) submit_next();
      }
      EXPECT_LE(exporter_.in_flight(), in_flight);
    }
    EXPECT_EQ(completed, kUrbs);
    EXPECT_LE(now_ - start, 1100u) << "one second of audio took " << now_ - start << " ms";
    EXPECT_LE(most_at_device, kDeviceRing);
    uint32_t total = 0;
    for (std::size_t k = 0; k < slot_packets.size(); ++k) {
      total += slot_packets[k];
      if (k + 1 < slot_packets.size()) {
        EXPECT_EQ(slot_packets[k], kSlotPackets) << "device request " << k;
      }
    }
    EXPECT_EQ(total, kUrbs * kUrbPackets);
    exporter_.importer_closed();
    exporter_.importer_opened("127.0.0.1:50001", false);
    ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
    output();
  }
}

TEST_F(ExporterTest, MicrophoneUrbsOfOnePacketAreServedFromOneTenMillisecondDeviceSlot) {
  import();
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(exporter_.importer_input(submit(seq, 1, 2, 32, {}, {}, {32})));
  ASSERT_EQ(sent_.size(), 1u);  // one slot asked for, not three
  const Request slot = parse_request(take());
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
  EXPECT_EQ(static_cast<int32_t>(rbe32(output(), 20)), -104);
  ASSERT_TRUE(exporter_.importer_input(submit(13, 1, 2, 32, {}, {}, {32})));
  EXPECT_EQ(sent_.size(), 1u);
  exporter_.device_record(device_reply(parse_request(take()), 320, pcm, true));
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seqnum, 13u);
  EXPECT_EQ(replies[0].data, Bytes(pcm.begin(), pcm.begin() + 32));
}

}  // namespace
