// The playback and capture rings and the two isochronous request handlers, on one thread.
// Cross-thread use under the locks is in audio_rings_threaded_test.cpp.
#include "softdev/audio/audio_rings.h"
#include "softdev/audio/capture_ring.h"
#include "softdev/audio/playback_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <span>
#include <vector>

#include "common/log.h"
#include "platform/os/event.h"
#include "softdev/device_events.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_streams_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::endpoint_record;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// Any non-zero byte works here, so an untouched destination can be told apart from silence.
constexpr uint8_t kFill = 0xAA;  // what a destination held before a read

// Gives n bytes counting up from start and wrapping past 255. For example, ramp(4, 9) is 9, 10,
// 11, 12.
Bytes ramp(std::size_t n, uint8_t start = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// Every test reaches the same rings that the request handlers fill, through soft_device().
PlaybackRing& pb() { return soft_device().pb_ring; }
CaptureRing& cp() { return soft_device().cp_ring; }

// The scopes are members so they hold for each test's lifetime; plug_ is the session handed to the
// OUT handler.
class Rings : public ::testing::Test {
 protected:
  // An isochronous OUT request of `n` bytes through its handler.
  void store_out(uint32_t seqnum, const Bytes& samples) {
    // The claimed transfer length equals the sample count, and the last argument is the packet
    // count, seen again as number_of_packets 10 in the stored header.
    const Bytes record = endpoint_record(seqnum, kEpIsochOut, 0, static_cast<uint32_t>(samples.size()), samples, 10);
    // The handler returns 0 whether the request was stored or dropped on a full ring.
    EXPECT_EQ(process_Isoch_out_requests(plug_, make_usb_request(record)), 0);
  }
  SoftDeviceScope soft_device_;
  SettingsScope settings_;
  MediaStreamsScope media_;
  testing_support::InstalledDeviceSession plug_;
};

// ---------------------------------------------------------------------------------------------
// Playback ring

TEST_F(Rings, PlaybackReadOfAnEmptySlotIsSilenceAndMovesNothing) {
  // With or without a destination, an empty slot returns -1, leaves read_index at 0 and queues no
  // consumed notice. A destination is zero-filled, and a null one leaves the buffer untouched.
  for (bool with_dst : {true, false}) {
    SCOPED_TRACE(with_dst);
    Bytes dst(64, kFill);
    EXPECT_EQ(pb().pb_ring_read(with_dst ? dst.data() : nullptr, dst.size(), kPbReadMono), -1);
    EXPECT_EQ(dst, with_dst ? Bytes(64, 0) : Bytes(64, kFill));
    EXPECT_EQ(pb().indexes().read_index, 0);
    EXPECT_TRUE(pb().consumed_notices().empty());
  }
}

TEST_F(Rings, PlaybackReadByModeAndDestinationLength) {
  struct Case {
    const char* label;
    std::size_t slot_bytes;
    std::size_t len;
    int mode;
    Bytes expected;  // computed below from the slot's samples when empty
  };
  // Samples are two bytes each, so a stereo read copies every byte pair twice.
  const Bytes s = ramp(8);  // four 16-bit samples: 0201 0403 0605 0807
  // Trace for stereo: slot bytes 1,2,3,4 become 1,2,1,2,3,4,3,4, and a 12-byte destination gets
  // four zeros behind. Mode 6 is read as stereo. A 6-byte destination stops mid-frame after
  // 1,2,1,2,3,4.
  const Case cases[] = {
      {"mono as it is, zeros behind a shorter slot", 8, 12, kPbReadMono, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}},
      {"mono cut to the destination", 8, 5, kPbReadMono, {1, 2, 3, 4, 5}},
      {"stereo doubles each sample", 8, 16, kPbReadStereo, {1, 2, 1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8, 7, 8}},
      {"any other mode is stereo", 4, 8, 6, {1, 2, 1, 2, 3, 4, 3, 4}},
      {"stereo cut mid-frame", 8, 6, kPbReadStereo, {1, 2, 1, 2, 3, 4}},
      {"stereo zero-filled behind", 4, 12, kPbReadStereo, {1, 2, 1, 2, 3, 4, 3, 4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting per case puts the stored request in slot 0 with read_index 0.
    reset_audio_rings(soft_device());
    store_out(1, Bytes(s.begin(), s.begin() + static_cast<long>(c.slot_bytes)));
    Bytes dst(c.len, kFill);
    EXPECT_EQ(pb().pb_ring_read(dst.data(), dst.size(), c.mode), 0);
    EXPECT_EQ(dst, c.expected);
    EXPECT_EQ(pb().indexes().read_index, 1);
    // The read advances read_index and queues a consumed notice for slot 0, but in_use stays 1
    // until serve_pb_complete acknowledges the slot.
    ASSERT_EQ(pb().consumed_notices().size(), 1u);
    EXPECT_EQ(pb().consumed_notices().front().slot, 0u);
    EXPECT_EQ(pb().slot(0).in_use, 1) << "freed only by the acknowledgement";
  }
}

// 320 mono bytes are 160 samples, each written twice into a 4-byte frame: 160 × 4 = 640.
TEST_F(Rings, A320ByteMonoSlotReadAsStereoGives640Bytes) {
  const Bytes samples = ramp(320);
  store_out(1, samples);
  Bytes dst(640, kFill);
  ASSERT_EQ(pb().pb_ring_read(dst.data(), dst.size(), kPbReadStereo), 0);
  for (std::size_t i = 0; i < 160; ++i) {
    // Frame i occupies dst[4i, 4i+4) and repeats source sample bytes samples[2i] and
    // samples[2i+1].
    const Bytes frame(dst.begin() + static_cast<long>(4 * i), dst.begin() + static_cast<long>(4 * i + 4));
    ASSERT_EQ(frame, (Bytes{samples[2 * i], samples[2 * i + 1], samples[2 * i], samples[2 * i + 1]})) << i;
  }
}

// A read with no destination and length 0 still advances read_index and queues the notice, so a
// skipped period is acknowledged like a played one.
TEST_F(Rings, AReadWithoutDestinationStillConsumesTheSlot) {
  store_out(7, ramp(320));
  EXPECT_EQ(pb().pb_ring_read(nullptr, 0, kPbReadMono), 0);
  EXPECT_EQ(pb().indexes().read_index, 1);
  EXPECT_EQ(pb().consumed_notices().size(), 1u);
}

TEST_F(Rings, OutRequestsAreStoredWithTheirHeaderAndCutTo4000Bytes) {
  // 4100 bytes are stored as 4000, while the header keeps the claimed transfer_buffer_length of
  // 4100.
  const Bytes big = ramp(4100);
  store_out(41, big);
  store_out(42, ramp(960));
  EXPECT_EQ(pb().indexes().write_index, 2);
  const PlaybackSlot first = pb().slot(0), second = pb().slot(1);
  EXPECT_EQ(first.length, 4000);
  EXPECT_EQ(Bytes(first.data, first.data + 4000), Bytes(big.begin(), big.begin() + 4000));
  EXPECT_EQ(first.header.seqnum, 41u);
  EXPECT_EQ(first.header.transfer_buffer_length, 4100u);
  EXPECT_EQ(second.length, 960);
  EXPECT_EQ(second.header.seqnum, 42u);
  EXPECT_EQ(second.header.number_of_packets, 10u);
  EXPECT_EQ(second.in_use, 1);
}

TEST_F(Rings, OutDataIsBoundedByWhatArrived) {
  // The header claims 960 bytes; only 100 came.
  const Bytes record = endpoint_record(5, kEpIsochOut, 0, 960, ramp(100), 10);
  // A header claiming 960 bytes with only 100 delivered stores 100; a temporary session stands in
  // for plug_ here.
  process_Isoch_out_requests(testing_support::InstalledDeviceSession(), make_usb_request(record));
  EXPECT_EQ(pb().slot(0).length, 100);
}

// The ring holds kRingSlots requests, so write_index reaches 16. The 17th logs PB RB FULL once and
// is dropped, leaving slot 0 with seqnum 100. After one read and its acknowledgement of seqnum
// 100, the next store lands in slot 0 and write_index wraps to 1.
TEST_F(Rings, TheSeventeenthRequestIsDroppedUntilOneIsAcknowledged) {
  LogCapture log(ZELTO_DBG_ERR);
  for (uint32_t i = 0; i < kRingSlots; ++i) store_out(100 + i, ramp(320));
  EXPECT_EQ(log.count("PB RB FULL"), 0);
  EXPECT_EQ(pb().indexes().write_index, 16);

  store_out(116, ramp(320));
  EXPECT_EQ(log.count("PB RB FULL"), 1);
  EXPECT_EQ(pb().indexes().write_index, 16);
  EXPECT_EQ(pb().slot(0).header.seqnum, 100u) << "slot 0 must keep its unacknowledged request";

  // One render period and its acknowledgement free slot 0; the next request wraps into it.
  RecordingWriter rec;
  ASSERT_EQ(pb().pb_ring_read(nullptr, 0, kPbReadMono), 0);
  // serve_pb_complete writes one acknowledgement record carrying the consumed slot's seqnum.
  ASSERT_TRUE(serve_pb_complete(soft_device(), rec.writer()));
  ASSERT_EQ(rec.records().size(), 1u);
  EXPECT_EQ(rec.header(0).seqnum, 100u);
  store_out(117, ramp(320));
  EXPECT_EQ(log.count("PB RB FULL"), 1);
  EXPECT_EQ(pb().indexes().write_index, 1);
  EXPECT_EQ(pb().slot(0).header.seqnum, 117u);
}

// With stop_pb_ack set, serve_pb_complete still returns true and frees the slot (in_use 0), but
// writes no record and logs the skip once.
TEST_F(Rings, WithStopPbAckTheSlotIsFreedButNotAcknowledged) {
  LogCapture log(ZELTO_DBG_ERR);
  soft_device().stop_pb_ack.store(1);
  store_out(9, ramp(320));
  pb().pb_ring_read(nullptr, 0, kPbReadMono);
  RecordingWriter rec;
  EXPECT_TRUE(serve_pb_complete(soft_device(), rec.writer()));
  EXPECT_TRUE(rec.records().empty());
  EXPECT_EQ(pb().slot(0).in_use, 0);
  EXPECT_EQ(log.count("Not Sending Ack to the consumed render packets.."), 1);
  // Restored so later tests on the shared device acknowledge normally.
  soft_device().stop_pb_ack.store(0);
}

// The optional RingIndexes argument receives the indexes as the read left them. In this sequence
// the reads return 0 for slot 0, then 1 for slot 1, then -1 once the ring is empty.
TEST_F(Rings, TheRenderReadSeesTheIndexesItLeft) {
  store_out(1, ramp(32));
  store_out(2, ramp(32));
  // Starting at -1 shows the out-parameter was actually filled.
  RingIndexes left{-1, -1};
  EXPECT_EQ(pb().pb_ring_read(nullptr, 0, kPbReadMono, left), 0);
  EXPECT_EQ(left.write_index, 2);
  EXPECT_EQ(left.read_index, 1);
  EXPECT_EQ(pb().pb_ring_read(nullptr, 0, kPbReadMono, left), 1);
  EXPECT_EQ(pb().pb_ring_read(nullptr, 0, kPbReadMono, left), -1);
  EXPECT_EQ(left.write_index, 2);
  EXPECT_EQ(left.read_index, 2) << "an empty read moves nothing";
}

// The gate opens only in playback mode with first_render_pk set, even when the packet itself is
// dropped on a full ring. Opening clears the drift and first_render_pk to 0.
TEST_F(Rings, TheFirstOutPacketOfAPlaybackStreamOpensTheRenderGate) {
  // The session hands the plugged-in device its render gate.
  const platform::Event gate = platform::create_event(platform::ResetMode::Manual, false);
  ASSERT_TRUE(gate);
  DeviceEvents events;
  events.pb_start_stop = gate;
  // The device reaches the gate through a pointer to this local DeviceEvents.
  soft_device().attach_events(&events);
  struct Case {
    const char* label;
    uint32_t playback_mode;
    uint16_t first_pk;
    bool ring_full;
    bool opens;
  };
  const Case cases[] = {
      {"playback, stream just started", 1, 1, false, true},
      {"playback, ring full", 1, 1, true, true},
      {"playback, later packet", 1, 0, false, false},
      {"re-route mode opens its gate elsewhere", 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_audio_rings(soft_device());
    // The gate is reset per case so is_set reflects only this case's packet.
    gate->reset();
    settings_->PLAYBACK_MODE_EN = c.playback_mode;
    if (c.ring_full) {
      // Filling all slots makes store_out(99) hit the full-ring path.
      for (uint32_t i = 0; i < kRingSlots; ++i) store_out(i, ramp(32));
    }
    plug_.state.first_render_pk.store(c.first_pk);
    // A non-zero drift makes a clear to 0 visible.
    media_->pb_timer_drift_us.store(1234);
    store_out(99, ramp(320));
    EXPECT_EQ(gate->is_set(), c.opens);
    EXPECT_EQ(media_->pb_timer_drift_us.load(), c.opens ? 0 : 1234);
    EXPECT_EQ(plug_.state.first_render_pk.load(), c.opens ? 0 : c.first_pk);
  }
}

// ---------------------------------------------------------------------------------------------
// Capture ring

TEST_F(Rings, CaptureReadByChannelCount) {
  // Mono copies the bytes as they are. Stereo keeps the first channel's 2-byte sample of each
  // 4-byte frame, so 1..8 gives 1,2,5,6. Three channels deliver 0 bytes. Every read frees its slot
  // and advances read_index by one.
  struct Case {
    const char* label;
    Bytes written;
    uint16_t channels;
    std::size_t len;
    std::size_t result;
    Bytes delivered;  // the first `result` bytes of the destination
  };
  const Case cases[] = {
      {"mono", {1, 2, 3, 4}, 1, 8, 4, {1, 2, 3, 4}},
      {"mono cut to the destination", {1, 2, 3, 4}, 1, 2, 2, {1, 2}},
      {"stereo keeps the first channel", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 8, 4, {1, 2, 5, 6}},
      {"three channels deliver nothing", {1, 2, 3, 4, 5, 6}, 3, 8, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cp().cp_ring_write(c.written.data(), c.written.size(), c.channels);
    // Cases share the ring without a reset, so each case reads the slot at the read index it
    // finds.
    const int16_t before = cp().indexes().read_index;
    Bytes dst(c.len, kFill);
    EXPECT_EQ(cp().cp_ring_read(dst.data(), dst.size()), c.result);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<long>(c.result)), c.delivered);
    const CaptureSlot slot = cp().slot(static_cast<std::size_t>(before));
    EXPECT_EQ(slot.full, 0);
    EXPECT_EQ(slot.channels, 0);
    EXPECT_EQ(cp().indexes().read_index, before + 1);
  }
}

// 1920 stereo bytes are 480 four-byte frames, and keeping the 2-byte left sample gives 480 × 2 =
// 960 bytes; the 0xEE right bytes must never appear.
TEST_F(Rings, AStereoSlotOf1920BytesGives960BytesOfTheFirstChannel) {
  Bytes stereo(1920);
  for (std::size_t i = 0; i < stereo.size(); i += 4) {
    stereo[i] = static_cast<uint8_t>(i / 4);  // left: frame number
    stereo[i + 1] = 0x11;
    stereo[i + 2] = 0xEE;  // right: never delivered
    stereo[i + 3] = 0xEE;
  }
  cp().cp_ring_write(stereo.data(), stereo.size(), 2);
  Bytes dst(960, kFill);
  ASSERT_EQ(cp().cp_ring_read(dst.data(), dst.size()), 960u);
  for (std::size_t f = 0; f < 480; ++f) {
    ASSERT_EQ(dst[2 * f], static_cast<uint8_t>(f));
    ASSERT_EQ(dst[2 * f + 1], 0x11);
  }
}

// Unlike playback, an empty capture slot returns the full requested length of silence (320), and
// read_index stays at 0.
TEST_F(Rings, CaptureReadOfAnEmptySlotIsSilenceAndMovesNothing) {
  Bytes dst(320, kFill);
  EXPECT_EQ(cp().cp_ring_read(dst.data(), dst.size()), 320u);
  EXPECT_EQ(dst, Bytes(320, 0));
  EXPECT_EQ(cp().indexes().read_index, 0);
}

TEST_F(Rings, CaptureWritesOverwriteCutAndWrap) {
  cp().cp_ring_write(ramp(100).data(), 100, 1);
  // set_indexes takes {write, read}, so this rewinds the writer onto slot 0 while it is still
  // full. The next write replaces its length, channel count and data.
  cp().set_indexes({0, cp().indexes().read_index});  // the same slot again, still full
  cp().cp_ring_write(ramp(50, 200).data(), 50, 2);
  EXPECT_EQ(cp().slot(0).length, 50);
  EXPECT_EQ(cp().slot(0).channels, 2);
  EXPECT_EQ(cp().slot(0).data[0], 200);

  // A null source writes silence, and 3000 bytes are cut to the slot's 1968.
  cp().cp_ring_write(nullptr, 3000, 1);  // silence, cut to the slot
  EXPECT_EQ(cp().slot(1).length, 1968);
  EXPECT_EQ(cp().slot(1).data[0], 0);

  // From write index 15, a write lands in slot 15 and leaves 16; the following one lands in slot 0
  // and leaves 1.
  cp().set_indexes({15, cp().indexes().read_index});
  cp().cp_ring_write(ramp(4).data(), 4, 1);
  EXPECT_EQ(cp().indexes().write_index, 16);
  cp().cp_ring_write(ramp(4, 9).data(), 4, 1);
  EXPECT_EQ(cp().indexes().write_index, 1) << "slot 0 follows slot 15";
  EXPECT_EQ(cp().slot(0).data[0], 9);
}

// Playback wraps the same way: slot 15 leaves write_index 16, then slot 0 leaves 1 and holds
// seqnum 2.
TEST_F(Rings, PlaybackStoresWrapAfterSlot15) {
  pb().set_indexes({15, pb().indexes().read_index});
  store_out(1, ramp(4));
  EXPECT_EQ(pb().indexes().write_index, 16);
  store_out(2, ramp(4));
  EXPECT_EQ(pb().indexes().write_index, 1);
  EXPECT_EQ(pb().slot(0).header.seqnum, 2u);
}

// IN requests carry no data and queue in arrival order, keeping their headers.
TEST_F(Rings, InRequestsWaitInArrivalOrder) {
  EXPECT_FALSE(cp().isoch_in_request_waiting());
  for (uint32_t seq : {5u, 6u, 7u}) {
    process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                              make_usb_request(endpoint_record(seq, kEpIsochIn, 1, 320, {}, 10)));
  }
  EXPECT_TRUE(cp().isoch_in_request_waiting());
  ASSERT_EQ(cp().waiting_requests().size(), 3u);
  EXPECT_EQ(cp().waiting_requests()[0].header.seqnum, 5u);
  EXPECT_EQ(cp().waiting_requests()[2].header.seqnum, 7u);
  EXPECT_EQ(cp().waiting_requests()[2].header.transfer_buffer_length, 320u);
}

// serve_in_request takes the oldest waiting request and asks audio_for once for a reply area of
// its transfer_buffer_length bytes. It fills that area from the next capture block, removes the
// request and advances read_index. Trace: request 5 with length 4 gets 10..13, and the rest of the
// reply stays kFill.
TEST_F(Rings, ServingAnInRequestTakesTheOldestWithTheNextBlock) {
  cp().cp_ring_write(ramp(4, 10).data(), 4, 1);
  cp().cp_ring_write(ramp(4, 20).data(), 4, 1);
  for (uint32_t seq : {5u, 6u}) cp().queue_in_request(UsbipRequestHeader{.seqnum = seq, .transfer_buffer_length = 4});
  Bytes reply(8, kFill);
  std::vector<uint32_t> asked;  // the requests the reply area was asked for
  const auto audio_for = [&](const UsbipRequestHeader& h) {
    asked.push_back(h.seqnum);
    return std::span<uint8_t>(reply.data(), h.transfer_buffer_length);
  };

  const auto served = cp().serve_in_request(audio_for);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->header.seqnum, 5u);
  EXPECT_EQ(served->delivered, 4u);
  EXPECT_EQ(asked, (std::vector<uint32_t>{5}));
  EXPECT_EQ(reply, (Bytes{10, 11, 12, 13, kFill, kFill, kFill, kFill}));
  ASSERT_EQ(cp().waiting_requests().size(), 1u);
  EXPECT_EQ(cp().waiting_requests()[0].header.seqnum, 6u);
  EXPECT_EQ(cp().indexes().read_index, 1);

  // With the last request removed, serving returns nullopt without calling audio_for, and slot 1
  // stays full for a later request.
  cp().drop_oldest_request();
  EXPECT_FALSE(cp().serve_in_request(audio_for).has_value());
  EXPECT_EQ(asked.size(), 1u) << "without a request no reply area is asked for";
  EXPECT_EQ(cp().indexes().read_index, 1) << "and the next block stays for the next request";
  EXPECT_EQ(cp().slot(1).full, 1);
}

// A writer on a clock of its own asks for a lead: each stream's first block waits until that many
// more stand behind it; a block late after that gives silence once, and a stopped stream's next
// one waits for its lead again. Script: w stores the next block (1, 2, ...), r reads one block
// (0 stands for silence), x stops the stream.
TEST_F(Rings, CaptureLeadHoldsEachStreamsFirstBlockUntilTheLeadStandsBehindIt) {
  // reads lists the first byte of each read: the block number, or 0 for silence.
  struct Case {
    const char* name;
    std::size_t lead;
    const char* script;
    std::vector<int> reads;
  };
  // Trace for lead 1, "wwrrrwrwr": the first read gets 1, with 2 behind it. The next gets 2, then
  // nothing is left, so one silence. Block 3 is then read at once, and so is 4. With a stop, block
  // 2 is dropped, so block 3 waits until 4 stands behind it.
  const Case cases[] = {
      {"no lead: a block is read as soon as it is there", 0, "wrwrr", {1, 2, 0}},
      {"a lead of one: the first block waits for the second", 1, "wrwrrwr", {0, 1, 2, 3}},
      {"a block late in the stream is silence once, then read at once", 1, "wwrrrwrwr", {1, 2, 0, 3, 4}},
      {"a stopped stream's next one waits for its lead again", 1, "wwrxwrwr", {1, 0, 3}},
      {"a lead of two", 2, "wwrwrwr", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping unread blocks both separates the cases and serves as the x stop.
    cp().cp_ring_drop_unread();
    cp().keep_lead(c.lead);
    uint8_t next = 1;
    std::vector<int> reads;
    for (const char* step = c.script; *step != '\0'; ++step) {
      if (*step == 'w') {
        // Every byte holds the block number, and numbering starts at 1, so dst[0] names the block,
        // 0 means silence, and the uniform check catches mixing.
        const Bytes block(320, next++);
        cp().cp_ring_write(block.data(), block.size(), 1);
      } else if (*step == 'r') {
        Bytes dst(320, kFill);
        EXPECT_EQ(cp().cp_ring_read(dst.data(), dst.size()), 320u);
        EXPECT_EQ(dst, Bytes(320, dst[0])) << "a block is read whole or not at all";
        reads.push_back(dst[0]);
      } else {
        cp().cp_ring_drop_unread();
      }
    }
    EXPECT_EQ(reads, c.reads);
  }
}

// Without a waiting request, the write returns false and stores nothing. With one, it stores the
// block, returns true and leaves the request queued.
TEST_F(Rings, ReRouteCaptureStoresABlockOnlyWhileARequestWaits) {
  EXPECT_FALSE(cp().cp_ring_write_if_requested(ramp(4).data(), 4, 1));
  EXPECT_EQ(cp().indexes().write_index, 0);
  EXPECT_EQ(cp().slot(0).full, 0);
  cp().queue_in_request(UsbipRequestHeader{.seqnum = 1});
  EXPECT_TRUE(cp().cp_ring_write_if_requested(ramp(4).data(), 4, 2));
  EXPECT_EQ(cp().indexes().write_index, 1);
  EXPECT_EQ(cp().slot(0).channels, 2);
  EXPECT_EQ(cp().waiting_requests().size(), 1u) << "the request stays for the link thread";
}

// Reset zeroes the playback indexes, clears slot 0 and empties the notices. For capture it keeps
// write 2 and read 1 but empties slot 1 and drops the waiting request.
TEST_F(Rings, ResetEmptiesBothRingsButKeepsTheCaptureIndexes) {
  store_out(1, ramp(320));
  pb().pb_ring_read(nullptr, 0, kPbReadMono);
  cp().cp_ring_write(ramp(4).data(), 4, 1);
  cp().cp_ring_write(ramp(4).data(), 4, 1);
  // Reads slot 0 into a temporary buffer, leaving slot 1 full before the reset.
  cp().cp_ring_read(Bytes(4).data(), 4);
  process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                            make_usb_request(endpoint_record(1, kEpIsochIn, 1, 320)));

  reset_audio_rings(soft_device());
  EXPECT_EQ(pb().indexes().write_index, 0);
  EXPECT_EQ(pb().indexes().read_index, 0);
  EXPECT_EQ(pb().slot(0).in_use, 0);
  EXPECT_EQ(pb().slot(0).length, 0);
  EXPECT_TRUE(pb().consumed_notices().empty());
  EXPECT_EQ(cp().indexes().write_index, 2);
  EXPECT_EQ(cp().indexes().read_index, 1);
  EXPECT_EQ(cp().slot(1).full, 0);
  EXPECT_TRUE(cp().waiting_requests().empty());
}

}  // namespace
