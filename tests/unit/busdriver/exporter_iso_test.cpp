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
  // URBs complete until the next one would end more than kOutLeadPackets beyond what the device
  // has acknowledged: that one waits for its first acknowledgement.
  constexpr uint32_t kUrbPackets = 6;
  constexpr uint32_t kUrbs = kOutLeadPackets / kUrbPackets + 1;
  static_assert(kUrbs * kUrbPackets % kSlotPackets != 0, "the stream must end in a partly filled slot");
  std::vector<Bytes> urb(kUrbs, Bytes(kUrbPackets * 32));
  Bytes stream;
  for (uint32_t k = 0; k < kUrbs; ++k) {
    for (std::size_t i = 0; i < urb[k].size(); ++i) urb[k][i] = static_cast<uint8_t>(0x40 * k + i);
    stream.insert(stream.end(), urb[k].begin(), urb[k].end());
  }
  const std::vector<uint32_t> six(kUrbPackets, 32);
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
  std::vector<Request> slots;
  auto take_slots = [&] {
    while (!sent_.empty()) slots.push_back(parse_request(take()));
  };
  ASSERT_TRUE(exporter_.importer_input(submit(1, 0, 1, 192, urb[0], {}, six)));
  EXPECT_TRUE(sent_.empty());  // six packets do not fill a slot
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(now_ + kStreamPausedMs));
  check_completed({1});
  ASSERT_TRUE(exporter_.importer_input(submit(2, 0, 1, 192, urb[1], {}, six)));
  take_slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].length, 320u);  // ten packets: all of URB 1 and four of URB 2
  EXPECT_EQ(slots[0].packets, kSlotPackets);
  EXPECT_EQ(slots[0].out, Bytes(stream.begin(), stream.begin() + 320));
  check_completed({2});
  std::vector<uint32_t> ahead;
  for (uint32_t k = 3; k < kUrbs; ++k) {
    ASSERT_TRUE(exporter_.importer_input(submit(k, 0, 1, 192, urb[k - 1], {}, six)));
    ahead.push_back(k);
  }
  check_completed(ahead);

  // The last URB runs more than the lead ahead: it waits for the device's acknowledgement.
  ASSERT_TRUE(exporter_.importer_input(submit(kUrbs, 0, 1, 192, urb[kUrbs - 1], {}, six)));
  take_slots();
  const std::size_t whole = kUrbs * kUrbPackets / kSlotPackets;
  ASSERT_EQ(slots.size(), whole);
  for (std::size_t k = 0; k < whole; ++k) {
    EXPECT_EQ(slots[k].packets, kSlotPackets) << k;
    EXPECT_EQ(slots[k].out, Bytes(stream.begin() + 320 * k, stream.begin() + 320 * (k + 1))) << k;
  }
  EXPECT_TRUE(output().empty());
  exporter_.device_record(device_reply(slots[0], 0, {}, true));
  check_completed({kUrbs});
  // The device plays the other whole slots, one a period.
  for (std::size_t k = 1; k < whole; ++k) {
    now_ += 10;
    exporter_.device_record(device_reply(slots[k], 0, {}, true));
  }
  EXPECT_TRUE(output().empty());

  // The stream pauses with its last packets in a partly filled slot: it goes to the device short
  // only once the host has sent nothing for so long that the stream has stopped, however late the
  // host resubmits short of that.
  const uint64_t last_urb = now_ - 10 * (whole - 1);
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(last_urb + kStreamPausedMs));
  now_ = last_urb + kStreamPausedMs - 1;
  ASSERT_TRUE(exporter_.tick());
  EXPECT_TRUE(sent_.empty());
  now_ += 1;
  ASSERT_TRUE(exporter_.tick());
  take_slots();
  ASSERT_EQ(slots.size(), whole + 1);
  const uint32_t rest = kUrbs * kUrbPackets % kSlotPackets;
  EXPECT_EQ(slots.back().length, rest * 32);
  EXPECT_EQ(slots.back().packets, rest);
  EXPECT_EQ(slots.back().out, Bytes(stream.end() - rest * 32, stream.end()));
  // Nothing more to flush; only the device's patience with that slot runs.
  EXPECT_EQ(exporter_.deadline(), std::optional<uint64_t>(now_ + kOutAnswerPatienceMs));
  exporter_.device_record(device_reply(slots.back(), 0, {}, true));
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(exporter_.in_flight(), 0u);
  EXPECT_FALSE(exporter_.deadline().has_value());
}

// A stream's last packets may wait in a partly filled slot after their URB has completed; when
// the host then switches the interface's alternate setting (the stream stops), they go first, so
// that the device never receives audio for a stream it has already closed. When the host switches
// another interface (a capture starts or stops beside the playback), the speaker's slot stays open
// for its next packets: a short slot would be padded with silence in the middle of the audio.
TEST_F(ExporterTest, ASpeakerStreamsLastPacketsGoShortOnlyWhenItsOwnInterfaceChanges) {
  import();
  const std::vector<uint32_t> six(6, 32);
  const auto set_interface = [this](uint32_t seq, uint8_t interface) {
    const Bytes setup = {0x01, 0x0B, 0, 0, interface, 0, 0, 0};  // alternate setting 0
    ASSERT_TRUE(exporter_.importer_input(submit(seq, 0, 0, 0, {}, setup)));
  };
  const auto expect_control = [this](uint8_t interface) {
    ASSERT_FALSE(sent_.empty());
    const Request control = parse_request(take());
    EXPECT_EQ(control.ep, 0u);
    EXPECT_EQ(control.setup[1], 0x0B);
    EXPECT_EQ(control.setup[4], interface);
  };
  ASSERT_TRUE(exporter_.importer_input(submit(1, 0, 1, 192, Bytes(192, 0x11), {}, six)));
  EXPECT_EQ(iso_replies(output(), false).size(), 1u);
  EXPECT_TRUE(sent_.empty());

  // The microphone's interface changes beside the playback: only the request goes.
  set_interface(2, 2);
  ASSERT_EQ(sent_.size(), 1u);
  expect_control(2);
  // The speaker's next URB fills the same slot: the device gets ten packets in one request.
  ASSERT_TRUE(exporter_.importer_input(submit(3, 0, 1, 192, Bytes(192, 0x22), {}, six)));
  ASSERT_EQ(sent_.size(), 1u);
  const Request whole = parse_request(take());
  EXPECT_EQ(whole.packets, kSlotPackets);
  Bytes first(192, 0x11);
  first.insert(first.end(), 128, 0x22);
  EXPECT_EQ(whole.out, first);

  // The speaker's own interface changes: its last two packets go first, short.
  set_interface(4, 1);
  ASSERT_EQ(sent_.size(), 2u);
  const Request tail = parse_request(take());
  EXPECT_EQ(tail.ep, 1u);
  EXPECT_EQ(tail.packets, 2u);
  EXPECT_EQ(tail.out, Bytes(64, 0x22));
  expect_control(1);
  // Nothing more to flush; only the device's patience with the slots it now holds runs.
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
  constexpr uint32_t kUrbs = 167;  // 1002 packets: one second of audio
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
      ASSERT_TRUE(
          exporter_.importer_input(submit(submitted, 0, 1, kPacket * kUrbPackets,
                                          Bytes(kPacket * kUrbPackets, static_cast<uint8_t>(submitted)), {}, six)))
          << log_;
    };
    for (uint32_t k = 0; k < in_flight; ++k) submit_next();
    std::deque<Request> at_device;
    std::vector<uint32_t> slot_packets;
    std::size_t most_at_device = 0;
    const uint64_t start = now_;
    uint64_t last_completion = start;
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
        last_completion = now_;
        if (submitted < kUrbs) submit_next();
      }
      EXPECT_LE(exporter_.in_flight(), in_flight);
    }
    EXPECT_EQ(completed, kUrbs);
    EXPECT_LE(last_completion - start, 1100u) << "one second of audio took " << last_completion - start << " ms";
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

TEST_F(ExporterTest, MicrophoneUrbsOfOnePacketAreServedFromTenMillisecondDeviceSlotsKeptOpen) {
  import();
  auto pcm_of = [](uint8_t tag) {
    Bytes pcm(320);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(tag + i);
    return pcm;
  };
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(exporter_.importer_input(submit(seq, 1, 2, 32, {}, {}, {32})));
  // The first URB opens the stream: the device gets its slots at once, the next URBs add none.
  ASSERT_EQ(sent_.size(), kInSlotsAtDevice);
  std::deque<Request> open;
  while (!sent_.empty()) open.push_back(parse_request(take()));
  for (const auto& q : open) {
    EXPECT_EQ(q.length, 320u);
    EXPECT_EQ(q.packets, kSlotPackets);
    EXPECT_EQ(q.ep, 2u);
  }
  auto answer_oldest = [&](const Bytes& pcm) {
    exporter_.device_record(device_reply(open.front(), 320, pcm, true));
    open.pop_front();
    while (!sent_.empty()) open.push_back(parse_request(take()));
  };
  const Bytes first = pcm_of(0);
  answer_oldest(first);
  // The answered slot is asked for again at once, before any URB wants it.
  EXPECT_EQ(open.size(), kInSlotsAtDevice);
  auto replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(replies[k].seqnum, k + 1);
    EXPECT_EQ(replies[k].actual, 32u);
    ASSERT_EQ(replies[k].lengths.size(), 1u);
    EXPECT_EQ(replies[k].lengths[0].second, 32u);
    EXPECT_EQ(replies[k].data, Bytes(first.begin() + 32 * k, first.begin() + 32 * (k + 1)));
  }
  // The device's next period comes before the importer resubmits: it is kept, and the importer's
  // URBs get the rest of the first slot and then the second, in order.
  const Bytes second = pcm_of(100);
  answer_oldest(second);
  EXPECT_TRUE(output().empty());
  for (uint32_t seq = 4; seq <= 10; ++seq) ASSERT_TRUE(exporter_.importer_input(submit(seq, 1, 2, 32, {}, {}, {32})));
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies.back().data, Bytes(first.end() - 32, first.end()));
  ASSERT_TRUE(exporter_.importer_input(submit(11, 1, 2, 32, {}, {}, {32})));
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, Bytes(second.begin(), second.begin() + 32));
  EXPECT_EQ(open.size(), kInSlotsAtDevice);

  // The capture stops (its URBs unlinked): -104 for one waiting, and neither the audio held nor
  // the device's answers until the next capture reach that one; the slots still open at the
  // device serve it.
  for (uint32_t seq = 12; seq <= 20; ++seq) ASSERT_TRUE(exporter_.importer_input(submit(seq, 1, 2, 32, {}, {}, {32})));
  EXPECT_EQ(iso_replies(output(), true).size(), 9u);  // the second slot is used up
  ASSERT_TRUE(exporter_.importer_input(submit(21, 1, 2, 32, {}, {}, {32})));
  EXPECT_TRUE(output().empty());
  ASSERT_TRUE(exporter_.importer_input(unlink(22, 21)));
  EXPECT_EQ(static_cast<int32_t>(rbe32(output(), 20)), -104);
  answer_oldest(pcm_of(200));  // audio of the stopped capture
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(open.size(), kInSlotsAtDevice - 1) << "a stopped capture asked the device for more";
  const Bytes next = pcm_of(50);
  ASSERT_TRUE(exporter_.importer_input(submit(23, 1, 2, 32, {}, {}, {32})));
  while (!sent_.empty()) open.push_back(parse_request(take()));
  EXPECT_EQ(open.size(), kInSlotsAtDevice);
  EXPECT_TRUE(output().empty());
  answer_oldest(next);
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seqnum, 23u);
  EXPECT_EQ(replies[0].data, Bytes(next.begin(), next.begin() + 32));

  // The microphone interface changes its alternate setting with audio held (the host's last URB
  // completed, none unlinked): the next capture starts with none of it either.
  const Bytes idle = {0x01, 0x0B, 0, 0, 2, 0, 0, 0};  // interface 2, alternate setting 0
  ASSERT_TRUE(exporter_.importer_input(submit(24, 0, 0, 0, {}, idle)));
  const Request set_interface = parse_request(take());
  EXPECT_EQ(set_interface.setup[1], 0x0B);
  exporter_.device_record(device_reply(set_interface, 0, {}, false));
  output();
  answer_oldest(pcm_of(150));  // answered before the device saw the change
  ASSERT_TRUE(exporter_.importer_input(submit(25, 1, 2, 32, {}, {}, {32})));
  while (!sent_.empty()) open.push_back(parse_request(take()));
  EXPECT_TRUE(output().empty()) << "the next capture got audio of the one before";
  const Bytes after = pcm_of(77);
  answer_oldest(after);
  replies = iso_replies(output(), true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seqnum, 25u);
  EXPECT_EQ(replies[0].data, Bytes(after.begin(), after.begin() + 32));
  EXPECT_EQ(open.size(), kInSlotsAtDevice);
}

}  // namespace
