// Real time through the export: the device plays one speaker slot and records one microphone slot
// every 10 ms, and a period that finds nothing to play or no request to answer is lost for good.
// An importer that keeps as few URBs in flight as the kernel's audio driver and now and then
// resubmits late (a host busy elsewhere, an emulated one descheduled) must still have every period
// of the device served, in both directions at once, and its speaker audio whole: every slot the
// device plays carries ten packets, none padded with silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/busdriver/exporter_fixture.h"

namespace {

using namespace exporter_test;

constexpr uint64_t kPeriodMs = 10;         // the device's render and capture period
constexpr std::size_t kDeviceRing = 16;    // speaker slots the device keeps
constexpr std::size_t kDeviceInList = 64;  // microphone requests the device keeps waiting
constexpr uint32_t kPacket = 32;           // 1 ms of 16 kHz mono audio
constexpr uint32_t kSpeakerEp = 1, kMicEp = 2;
constexpr uint32_t kDirOutField = 0, kDirInField = 1;
constexpr uint32_t kRetSubmitCmd = 3;
constexpr int32_t kNoRoom = -12;  // the device's answer to a request beyond its list
// The kernel's audio driver at full speed: three six-packet speaker URBs and twelve one-packet
// microphone URBs in flight, each resubmitted on its completion.
constexpr uint32_t kSpeakerUrbPackets = 6;
constexpr uint32_t kSpeakerUrbs = 3;
constexpr uint32_t kMicUrbPackets = 1;
constexpr uint32_t kMicUrbs = 12;
// The importer is busy elsewhere for the case's delay after every stretch of this long awake:
// completions that come meanwhile are resubmitted when it is back, that much late.
constexpr uint64_t kAwakeMs = 25;
// Awake, a completion takes this long to come back as a new URB (the guest's USB/IP path).
constexpr uint64_t kRoundTripMs = 4;
// The run, and the start it needs before every period must be served (the first slots on their
// way); the share of periods served it must reach.
constexpr uint64_t kRunMs = 10000;
constexpr uint64_t kSettleMs = 200;
constexpr double kServedAtLeast = 0.99;

struct DelayCase {
  uint64_t resubmit_ms;
};

class RealTime : public ExporterTest, public ::testing::WithParamInterface<DelayCase> {
 protected:
  struct Due {
    uint64_t at;
    bool in;
  };

  void device_takes() {
    while (!sent_.empty()) {
      const Request q = parse_request(take());
      if (q.ep == kSpeakerEp && q.direction == kDirOutField) {
        // The device pads a short slot to a whole period with silence.
        if (q.packets != kSlotPackets) ++short_slots_;
        if (ring_.size() == kDeviceRing) {
          ++dropped_;
          continue;
        }
        ring_.push_back(q);
      } else if (q.ep == kMicEp) {
        if (mic_.size() == kDeviceInList) {
          exporter_.device_record(device_reply(q, 0, {}, true, kNoRoom));
          ++refused_;
          continue;
        }
        mic_.push_back(q);
      } else {
        exporter_.device_record(device_reply(q, 0, {}, false));
      }
    }
  }
  // One period of the device: it plays the oldest speaker slot and answers the oldest microphone
  // request, or loses the period on that side.
  void period(bool counting) {
    if (!ring_.empty()) {
      const Request q = ring_.front();
      ring_.pop_front();
      exporter_.device_record(device_reply(q, 0, {}, true));
      if (counting) ++played_;
    }
    if (!mic_.empty()) {
      const Request q = mic_.front();
      mic_.pop_front();
      exporter_.device_record(device_reply(q, q.length, Bytes(q.length, 0x5a), true));
      if (counting) ++recorded_;
    }
    if (counting) ++periods_;
  }
  void submit_urb(bool in) {
    const uint32_t seq = next_seq_++;
    if (in) {
      ASSERT_TRUE(exporter_.importer_input(submit(seq, kDirInField, kMicEp, kMicUrbPackets * kPacket, {}, {},
                                                  std::vector<uint32_t>(kMicUrbPackets, kPacket))))
          << log_;
    } else {
      const Bytes data(kSpeakerUrbPackets * kPacket, static_cast<uint8_t>(seq));
      ASSERT_TRUE(exporter_.importer_input(submit(seq, kDirOutField, kSpeakerEp, static_cast<uint32_t>(data.size()),
                                                  data, {}, std::vector<uint32_t>(kSpeakerUrbPackets, kPacket))))
          << log_;
    }
    in_urb_[seq] = in;
  }
  // The importer's completions, each resubmitted after the delay.
  void read_replies(uint64_t back_at) {
    const Bytes o = output();
    std::size_t at = 0;
    while (at + 48 <= o.size()) {
      const uint32_t seq = rbe32(o, at + 4);
      ASSERT_EQ(rbe32(o, at), kRetSubmitCmd);
      const uint32_t actual = rbe32(o, at + 24), packets = rbe32(o, at + 32);
      const bool in = in_urb_.at(seq);
      EXPECT_EQ(static_cast<int32_t>(rbe32(o, at + 20)), 0) << seq;
      at += 48 + (in ? actual : 0) + 16 * packets;
      in_urb_.erase(seq);
      due_.push_back({back_at, in});
    }
  }

  std::deque<Request> ring_, mic_;
  std::deque<Due> due_;
  std::map<uint32_t, bool> in_urb_;
  uint32_t next_seq_ = 1;
  std::size_t periods_ = 0, played_ = 0, recorded_ = 0, dropped_ = 0, refused_ = 0, short_slots_ = 0;
};

TEST_P(RealTime, EveryPeriodOfTheDeviceIsServedWhileTheImporterStreamsBothWays) {
  const uint64_t delay = GetParam().resubmit_ms;
  import();
  for (uint32_t k = 0; k < kSpeakerUrbs; ++k) submit_urb(false);
  for (uint32_t k = 0; k < kMicUrbs; ++k) submit_urb(true);
  const uint64_t start = now_;
  while (now_ - start < kRunMs) {
    ++now_;
    ASSERT_TRUE(exporter_.tick()) << log_;
    while (!due_.empty() && due_.front().at <= now_) {
      submit_urb(due_.front().in);
      due_.pop_front();
    }
    device_takes();
    if ((now_ - start) % kPeriodMs == 0) period(now_ - start > kSettleMs);
    device_takes();
    // Busy for `delay` at the start of every cycle, then awake for kAwakeMs.
    const uint64_t in_cycle = (now_ - start) % (delay + kAwakeMs);
    read_replies(now_ + kRoundTripMs + (in_cycle < delay ? delay - in_cycle : 0));
    if (HasFatalFailure()) return;
  }
  const double played = static_cast<double>(played_) / static_cast<double>(periods_);
  const double recorded = static_cast<double>(recorded_) / static_cast<double>(periods_);
  std::printf(
      "importer away %llu ms in every %llu: %zu of %zu speaker periods played (%.4f), %zu microphone periods served "
      "(%.4f)\n",
      static_cast<unsigned long long>(delay), static_cast<unsigned long long>(delay + kAwakeMs), played_, periods_,
      played, recorded_, recorded);
  EXPECT_GE(played, kServedAtLeast);
  EXPECT_GE(recorded, kServedAtLeast);
  EXPECT_EQ(dropped_, 0u) << "the device's ring overflowed";
  EXPECT_EQ(short_slots_, 0u) << "a late importer's stream went to the device padded with silence";
  EXPECT_EQ(refused_, 0u) << "the device's request list overflowed";
  EXPECT_LE(exporter_.held().out_slots_at_device, kOutSlotsAtDevice);
}

INSTANTIATE_TEST_SUITE_P(ResubmitDelays, RealTime,
                         ::testing::Values(DelayCase{0}, DelayCase{5}, DelayCase{12}, DelayCase{25}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                           return std::to_string(info.param.resubmit_ms) + "ms";
                         });

}  // namespace
