// The device's playback ring bounds what the driver gives it: a device that keeps sixteen OUT
// requests and drops any beyond them unanswered, fed by importers that run further ahead (paced
// by their completions, or submitting a burst and unlinking it at once). Every URB is answered or
// unlinked, the device never gets more than its ring holds, the microphone is not held up, and
// the driver's bookkeeping comes back to nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/busdriver/exporter_fixture.h"

namespace {

using namespace exporter_test;

constexpr std::size_t kDeviceRing = 16;   // the device's playback ring
constexpr uint64_t kRenderPeriodMs = 10;  // it plays one slot per period
constexpr uint32_t kPacket = 32;          // 1 ms of 16 kHz mono audio
constexpr uint32_t kSpeakerEp = 1, kMicEp = 2;
constexpr uint32_t kDirOutField = 0, kDirInField = 1;
constexpr uint32_t kRetSubmitCmd = 3, kRetUnlinkCmd = 4;
constexpr int32_t kUnlinked = -104;
constexpr uint64_t kGiveUpMs = 30000;  // of the test's clock

class RingBound : public ExporterTest {
 protected:
  struct Urb {
    uint32_t packets = 0;
    bool in = false;
    bool answered = false;
    bool unlinked = false;
  };

  // The device takes what the driver sent: an OUT slot into its ring (dropped, never answered,
  // when the ring is full), anything else answered at once (IN with silence).
  void device_takes() {
    while (!sent_.empty()) {
      const Request q = parse_request(take());
      if (q.ep == kSpeakerEp && q.direction == kDirOutField) {
        if (ring_.size() == kDeviceRing) {
          ++dropped_;
          continue;
        }
        ring_.push_back(q);
        played_.insert(played_.end(), q.out.begin(), q.out.end());
        most_held_ = std::max(most_held_, ring_.size());
      } else if (q.ep == kMicEp) {
        ++in_requests_;
        exporter_.device_record(device_reply(q, q.length, Bytes(q.length), true));
      } else {
        exporter_.device_record(device_reply(q, 0, {}, false));
      }
    }
  }
  // One render period: the oldest stored slot is played and answered.
  void render() {
    if (ring_.empty()) return;
    const Request q = ring_.front();
    ring_.pop_front();
    exporter_.device_record(device_reply(q, 0, {}, true));
  }

  uint32_t submit_out(uint32_t packets) {
    const uint32_t seq = next_seq_++;
    Bytes data(packets * kPacket);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seq * 7 + i);
    EXPECT_TRUE(exporter_.importer_input(submit(seq, kDirOutField, kSpeakerEp, static_cast<uint32_t>(data.size()), data,
                                                {}, std::vector<uint32_t>(packets, kPacket))))
        << log_;
    stream_.insert(stream_.end(), data.begin(), data.end());
    urbs_[seq] = {packets, false};
    return seq;
  }
  uint32_t submit_mic() {
    const uint32_t seq = next_seq_++;
    EXPECT_TRUE(exporter_.importer_input(submit(seq, kDirInField, kMicEp, kPacket, {}, {}, {kPacket}))) << log_;
    urbs_[seq] = {1, true};
    return seq;
  }
  void unlink_urb(uint32_t target) {
    const uint32_t seq = next_seq_++;
    unlinks_[seq] = target;
    EXPECT_TRUE(exporter_.importer_input(unlink(seq, target))) << log_;
  }

  // Reads the importer's replies and holds each to the URB it answers.
  void read_replies() {
    const Bytes o = output();
    std::size_t at = 0;
    while (at + 48 <= o.size()) {
      const uint32_t command = rbe32(o, at), seq = rbe32(o, at + 4);
      const auto status = static_cast<int32_t>(rbe32(o, at + 20));
      const uint32_t actual = rbe32(o, at + 24), packets = rbe32(o, at + 32);
      at += 48;
      if (command == kRetUnlinkCmd) {
        ASSERT_EQ(unlinks_.count(seq), 1u) << seq;
        Urb& u = urbs_.at(unlinks_.at(seq));
        ASSERT_FALSE(u.unlinked);
        // -ECONNRESET while the URB was outstanding, 0 once it was answered.
        EXPECT_EQ(status, u.answered ? 0 : kUnlinked) << "unlink of " << unlinks_.at(seq);
        u.unlinked = !u.answered;
        continue;
      }
      ASSERT_EQ(command, kRetSubmitCmd);
      ASSERT_EQ(urbs_.count(seq), 1u) << "a reply to URB " << seq << " never submitted";
      Urb& u = urbs_[seq];
      EXPECT_FALSE(u.answered) << "URB " << seq << " answered twice";
      EXPECT_FALSE(u.unlinked) << "URB " << seq << " answered after its unlink";
      u.answered = true;
      EXPECT_EQ(status, 0) << seq;
      EXPECT_EQ(packets, u.packets) << seq;  // the URB's own packet count
      EXPECT_EQ(actual, u.packets * kPacket) << seq;
      if (u.in) at += actual;
      for (uint32_t k = 0; k < packets; ++k, at += 16) {
        ASSERT_LE(at + 16, o.size());
        EXPECT_EQ(rbe32(o, at + 4), kPacket);
        EXPECT_EQ(rbe32(o, at + 8), kPacket);
      }
    }
    EXPECT_EQ(at, o.size());
  }

  // One millisecond of the world: the driver's timers, the device's render period, the replies.
  void step(bool rendering = true) {
    ++now_;
    ASSERT_TRUE(exporter_.tick()) << log_;
    device_takes();
    if (rendering && now_ % kRenderPeriodMs == 0) render();
    device_takes();
    read_replies();
    EXPECT_LE(exporter_.held().out_slots_at_device, kOutSlotsAtDevice);
  }

  std::size_t out_in_flight() const {
    return static_cast<std::size_t>(std::count_if(urbs_.begin(), urbs_.end(), [](const auto& e) {
      return !e.second.in && !e.second.answered && !e.second.unlinked;
    }));
  }
  bool all_done() const {
    return std::all_of(urbs_.begin(), urbs_.end(),
                       [](const auto& e) { return e.second.answered || e.second.unlinked; });
  }
  // Steps until every URB is answered or unlinked, the device has played all it holds and the
  // driver waits for nothing; `refill` submits more as URBs complete.
  template <typename Refill>
  void run_until_settled(Refill refill) {
    const uint64_t start = now_;
    while (now_ - start < kGiveUpMs && (!all_done() || !ring_.empty() || exporter_.deadline())) {
      step();
      refill();
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(all_done()) << log_;
  }
  void expect_nothing_held() {
    const Exporter::Held h = exporter_.held();
    EXPECT_EQ(h.device_requests, 0u);
    EXPECT_EQ(h.out_slots_at_device, 0u);
    EXPECT_EQ(h.out_slots_waiting, 0u);
    EXPECT_EQ(h.urbs, 0u);
  }

  std::deque<Request> ring_;
  std::size_t dropped_ = 0;
  std::size_t most_held_ = 0;
  std::size_t in_requests_ = 0;
  Bytes played_;  // what the device stored, in order
  Bytes stream_;  // what the importer sent, in order
  std::map<uint32_t, Urb> urbs_;
  std::map<uint32_t, uint32_t> unlinks_;  // unlink seqnum -> its target
  uint32_t next_seq_ = 1;
};

struct ImporterCase {
  const char* name;
  uint32_t urbs;        // OUT URBs in all
  uint32_t packets;     // per URB
  uint32_t in_flight;   // submitted at once, then one more per completion
  bool unlink_at_once;  // the first burst is unlinked right after it was submitted
};

TEST_F(RingBound, ImportersRunningAheadOfTheRingAreAnsweredWhileTheDeviceGetsNoMoreThanItHolds) {
  const std::vector<ImporterCase> cases = {
      {"paced, 24 ten-packet URBs in flight", 200, 10, 24, false},
      {"paced, 64 six-packet URBs in flight", 200, 6, 64, false},
      {"paced, two URBs of 300 packets in flight", 6, 300, 2, false},
      {"40 ten-packet URBs unlinked at once", 40, 10, 40, true},
      {"64 six-packet URBs unlinked at once", 64, 6, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exporter_.importer_closed();
    exporter_.unplugged();
    sent_.clear();
    log_.clear();
    import();
    ring_.clear();
    played_.clear();
    stream_.clear();
    urbs_.clear();
    unlinks_.clear();
    dropped_ = most_held_ = in_requests_ = 0;

    uint32_t submitted = 0;
    std::vector<uint32_t> burst;
    for (; submitted < c.in_flight; ++submitted) burst.push_back(submit_out(c.packets));
    device_takes();
    // The burst runs past the device's ring: the rest waits in the driver.
    EXPECT_EQ(exporter_.held().out_slots_at_device, kOutSlotsAtDevice);
    EXPECT_GT(exporter_.held().out_slots_waiting, 0u);
    // A microphone URB still gets its device requests at once.
    submit_mic();
    device_takes();
    EXPECT_GE(in_requests_, 1u);
    if (c.unlink_at_once) {
      for (uint32_t seq : burst) unlink_urb(seq);
      read_replies();
      EXPECT_EQ(exporter_.held().out_slots_waiting, 0u) << "unlinked audio still waits for the device";
    }
    run_until_settled([&] {
      while (!c.unlink_at_once && submitted < c.urbs && out_in_flight() < c.in_flight) {
        submit_out(c.packets);
        ++submitted;
      }
    });
    EXPECT_EQ(submitted, c.urbs);
    EXPECT_EQ(dropped_, 0u);
    EXPECT_LE(most_held_, kDeviceRing);
    if (c.unlink_at_once) {
      // What reached the device is the start of the stream, at most one ring of it.
      ASSERT_LE(played_.size(), stream_.size());
      EXPECT_TRUE(std::equal(played_.begin(), played_.end(), stream_.begin()));
      EXPECT_LE(played_.size(), kDeviceRing * kSlotPackets * kPacket);
    } else {
      EXPECT_EQ(played_, stream_) << "the device did not get the stream whole and in order";
    }
    expect_nothing_held();
  }
}

// The device answers its OUT requests in the order it stored them; one it dropped because its
// ring held requests the driver did not know of is never answered. The next answer says so, and
// the URBs that waited for it complete without waiting for the driver's patience to run out.
TEST_F(RingBound, RequestsTheDeviceDroppedAreGivenUpAtItsNextAnswer) {
  import();
  constexpr std::size_t kForeign = 4;
  for (uint32_t k = 0; k < kForeign; ++k) {
    Request foreign{};
    foreign.seqnum = 900000 + k;
    foreign.ep = kSpeakerEp;
    foreign.packets = kSlotPackets;
    ring_.push_back(foreign);
  }
  constexpr uint32_t kUrbs = 30;
  for (uint32_t k = 0; k < kUrbs; ++k) submit_out(kSlotPackets);
  const uint64_t start = now_;
  run_until_settled([] {});
  EXPECT_EQ(dropped_, kForeign);
  EXPECT_LT(now_ - start, kOutAnswerPatienceMs);
  EXPECT_NE(log_.find("the device dropped 4 isochronous OUT request(s) unanswered"), std::string::npos) << log_;
  expect_nothing_held();
}

// A device that answers nothing at all (its acknowledgements held back, or its stream not
// playing): after the driver's patience the URBs waiting for its requests complete, and so do
// those whose slots found no room in its ring, given up unplayed. Its ring is still full of what
// it keeps, so it is given nothing more (it would drop it, "PB RB FULL"): the driver waits for no
// time-out any more, and once the device plays again its answers free its ring and the stream
// goes on.
TEST_F(RingBound, RequestsOfADeviceThatNeverAnswersAreGivenUpAfterThePatienceAndNothingMoreIsSent) {
  import();
  constexpr uint32_t kUrbs = 30;
  for (uint32_t k = 0; k < kUrbs; ++k) submit_out(kSlotPackets);
  const uint64_t start = now_;
  auto answered = [this] {
    return std::count_if(urbs_.begin(), urbs_.end(), [](const auto& e) { return e.second.answered; });
  };
  while (now_ - start < kOutAnswerPatienceMs - 1) step(false);
  EXPECT_EQ(answered(), static_cast<long>(kOutLeadPackets / kSlotPackets));  // the slots the stream may run ahead
  EXPECT_EQ(exporter_.held().out_slots_at_device, kOutSlotsAtDevice);
  EXPECT_EQ(log_.find("given up"), std::string::npos);
  step(false);
  EXPECT_NE(log_.find("the device answered none of its 16 isochronous OUT requests in 1000 ms; they are given up"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("14 isochronous OUT slot(s) found no room at the device in 1000 ms; given up unplayed"),
            std::string::npos)
      << log_;
  EXPECT_TRUE(all_done());
  EXPECT_EQ(now_ - start, kOutAnswerPatienceMs);
  EXPECT_EQ(dropped_, 0u);
  EXPECT_EQ(ring_.size(), kDeviceRing);
  Exporter::Held h = exporter_.held();
  EXPECT_EQ(h.urbs, 0u);
  EXPECT_EQ(h.out_slots_waiting, 0u);
  EXPECT_EQ(h.out_slots_at_device, kOutSlotsAtDevice);  // what the device still keeps
  EXPECT_FALSE(exporter_.deadline().has_value());

  // More audio while the device is silent: it waits here for the patience, never reaches the
  // device, and its URBs complete.
  for (uint32_t k = 0; k < 5; ++k) submit_out(kSlotPackets);
  const uint64_t later = now_;
  while (now_ - later <= kOutAnswerPatienceMs && !all_done()) step(false);
  EXPECT_TRUE(all_done());
  EXPECT_EQ(dropped_, 0u);
  EXPECT_EQ(ring_.size(), kDeviceRing);

  // The device plays again: its answers free its ring, no answer is taken for a stray one, and
  // the next URBs reach it and are answered.
  while (!ring_.empty()) step();
  EXPECT_EQ(exporter_.held().out_slots_at_device, 0u);
  EXPECT_EQ(log_.find("no outstanding request"), std::string::npos) << log_;
  stream_.clear();
  played_.clear();
  for (uint32_t k = 0; k < 3; ++k) submit_out(kSlotPackets);
  run_until_settled([] {});
  EXPECT_EQ(played_, stream_);
  EXPECT_EQ(dropped_, 0u);
  expect_nothing_held();
}

// A paced importer that sends the speaker 100-packet URBs and unlinks each at once, to a device
// that plays nothing: the driver's bookkeeping stays within its bounds the whole time, the device
// never gets more than its ring holds, and once the importer has left only what the device still
// keeps is counted.
TEST_F(RingBound, APacedImporterUnlinkingLongUrbsAtOnceKeepsTheDriverBounded) {
  import();
  constexpr uint32_t kPackets = 100;
  constexpr uint64_t kPeriodMs = 100;
  constexpr uint64_t kRunMs = 120000;  // two minutes of the test's clock
  const uint64_t start = now_;
  std::size_t most_waiting = 0, most_device_requests = 0;
  while (now_ - start < kRunMs) {
    if ((now_ - start) % kPeriodMs == 0) unlink_urb(submit_out(kPackets));
    step(false);
    if (HasFatalFailure()) return;
    const Exporter::Held h = exporter_.held();
    most_waiting = std::max(most_waiting, h.out_slots_waiting);
    most_device_requests = std::max(most_device_requests, h.device_requests);
    ASSERT_LE(h.urbs, 1u) << now_ - start;
  }
  EXPECT_TRUE(all_done());
  EXPECT_EQ(dropped_, 0u);
  EXPECT_EQ(most_waiting, 0u);  // unlinked audio never waits
  EXPECT_LE(most_device_requests, kMaxAbandoned + kOutSlotsAtDevice);
  EXPECT_LT(log_.size(), 64u * 1024u) << "the log grew with the run";
  exporter_.importer_closed();
  const Exporter::Held h = exporter_.held();
  EXPECT_EQ(h.urbs, 0u);
  EXPECT_EQ(h.out_slots_waiting, 0u);
  EXPECT_LE(h.out_slots_at_device, kDeviceRing);
  EXPECT_EQ(h.out_slots_at_device, ring_.size());
  EXPECT_LE(h.device_requests, ring_.size());
  EXPECT_FALSE(exporter_.deadline().has_value());
}

// An importer that leaves while the device still holds its slots: they still fill the device's
// ring, so the next importer's slots wait for them rather than being dropped.
TEST_F(RingBound, TheSlotsOfAnImporterThatLeftStillCountAgainstTheRing) {
  import();
  for (uint32_t k = 0; k < 30; ++k) submit_out(kSlotPackets);
  device_takes();
  ASSERT_EQ(ring_.size(), kDeviceRing);
  exporter_.importer_closed();
  EXPECT_NE(log_.find("left with 16 request(s) to the device unanswered"), std::string::npos) << log_;
  EXPECT_EQ(exporter_.held().out_slots_at_device, kDeviceRing);

  exporter_.importer_opened("127.0.0.1:50001", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
  output();
  urbs_.clear();
  stream_.clear();
  played_.clear();
  for (uint32_t k = 0; k < 20; ++k) submit_out(kSlotPackets);
  device_takes();
  EXPECT_TRUE(played_.empty());  // the ring is still full of the first importer's slots
  run_until_settled([] {});
  EXPECT_EQ(dropped_, 0u);
  EXPECT_EQ(played_, stream_);
  expect_nothing_held();
}

// When the host changes the speaker interface's alternate setting (its stream stops or
// restarts), slots still waiting for room at the device would reach a stream already closed:
// they are given up unplayed, as the device gives up what it has not played, and their URBs
// complete. Another interface's change leaves them waiting.
TEST_F(RingBound, SlotsWaitingWhenTheSpeakerInterfaceChangesAreGivenUpAndNeverReachTheDevice) {
  import();
  for (uint32_t k = 0; k < 24; ++k) submit_out(kSlotPackets);
  device_takes();
  ASSERT_EQ(exporter_.held().out_slots_waiting, 8u);
  const auto set_interface = [this](uint8_t interface, uint8_t alternate) {
    const uint32_t seq = next_seq_++;
    urbs_[seq] = {0, false};  // a control transfer: no packets, no data back
    EXPECT_TRUE(
        exporter_.importer_input(submit(seq, kDirOutField, 0, 0, {}, {0x01, 0x0B, alternate, 0, interface, 0, 0, 0})))
        << log_;
    device_takes();
    read_replies();
    EXPECT_TRUE(urbs_[seq].answered);
  };
  set_interface(2, 1);  // the microphone starts
  EXPECT_EQ(exporter_.held().out_slots_waiting, 8u);
  set_interface(1, 0);  // the speaker stops
  EXPECT_EQ(exporter_.held().out_slots_waiting, 0u);
  const std::size_t stored = played_.size();
  run_until_settled([] {});
  EXPECT_EQ(played_.size(), stored) << "audio of the stopped stream reached the device after its stop";
  EXPECT_EQ(played_.size(), kDeviceRing * kSlotPackets * kPacket);
  EXPECT_EQ(dropped_, 0u);
  expect_nothing_held();
}

}  // namespace
