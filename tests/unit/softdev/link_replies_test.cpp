// The three replies the link loop writes for other threads: golden bytes of the builders, and the
// services that take their items off the shared lists.
#include "softdev/usbip/link_replies.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "common/log.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::endpoint_record;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// The four bytes of v, least significant first. For example, 320 gives 40 01 00 00.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The ten descriptors of a transfer of n bytes, written out.
Bytes descriptors_for(uint32_t n) {
  // Ten 16-byte entries, 160 bytes in all, each made of offset i*(n/10), length n/10, actual
  // length n/10 and status 0. Because the division is integer, 792 gives 79 per entry.
  Bytes out;
  for (uint32_t i = 0; i < 10; ++i) {
    for (uint32_t v : {i * (n / 10), n / 10, n / 10, 0u}) {
      const Bytes w = le32(v);
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  // The caller keeps from + n within b. The tests only slice replies whose size they have already
  // asserted.
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

UsbipRequestHeader request(uint32_t seqnum, uint32_t ep, uint32_t direction, uint32_t length, uint32_t packets) {
  // Only the fields the tests rely on are set; the rest keep the header's defaults.
  UsbipRequestHeader h;
  h.command = kUsbipCmdSubmit;
  h.seqnum = seqnum;
  h.direction = direction;
  h.ep = ep;
  h.transfer_buffer_length = length;
  h.number_of_packets = packets;
  return h;
}

class LinkReplies : public ::testing::Test {
 protected:
  SoftDeviceScope soft_device_;

  void queue_interrupt(uint32_t seqnum, bool handed_over, bool report_ready, uint8_t first_byte = 0) {
    PendingInterruptRequest r;
    r.header = request(seqnum, kEpInterruptIn, 1, 64, 0);
    r.handed_over = handed_over;
    r.report_ready = report_ready ? 1 : 0;
    // The report bytes count up from first_byte, so a reply's data shows which request it came
    // from.
    std::iota(std::begin(r.report), std::end(r.report), first_byte);
    soft_device().interrupt_requests.push_back(r);
  }

  RecordingWriter rec_;
};

TEST_F(LinkReplies, An320ByteInRequestGetsA528ByteReply) {
  Bytes audio(200);
  std::iota(audio.begin(), audio.end(), 1);
  soft_device().cp_ring.cp_ring_write(audio.data(), audio.size(), 1);
  process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                            make_usb_request(endpoint_record(0x0102, kEpIsochIn, 1, 320, {}, 10)));
  ASSERT_TRUE(serve_cp_complete(soft_device(), rec_.writer()));
  ASSERT_EQ(rec_.records().size(), 1u);
  const Bytes& r = rec_.records()[0];
  // 48 header bytes + 320 bytes of audio + 160 bytes of descriptors = 528. The ring held only 200
  // bytes, yet the reply still carries the full requested length.
  ASSERT_EQ(r.size(), 528u);
  const Bytes header = {0x03, 0,    0, 0, 0x02, 0x01, 0, 0, 0,    0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,
                        0x40, 0x01, 0, 0, 0,    0,    0, 0, 0x0A, 0, 0, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(slice(r, 0, 48), header);
  EXPECT_EQ(slice(r, 48, 200), audio);
  EXPECT_EQ(slice(r, 248, 120), Bytes(120, 0)) << "what the ring did not deliver is silence";
  EXPECT_EQ(slice(r, 368, 160), descriptors_for(320));  // offsets 0, 32 .. 288, each of length 32
  EXPECT_FALSE(soft_device().cp_ring.isoch_in_request_waiting());
}

TEST_F(LinkReplies, AnInRequestWithAnEmptyRingGetsSilenceOfItsLength) {
  process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                            make_usb_request(endpoint_record(3, kEpIsochIn, 1, 960, {}, 10)));
  ASSERT_TRUE(serve_cp_complete(soft_device(), rec_.writer()));
  const Bytes& r = rec_.records().at(0);
  // With an empty ring the reply is 48 + 960 + 160 = 1168 bytes, and actual_length is still the
  // full 960.
  ASSERT_EQ(r.size(), 48u + 960 + 160);
  EXPECT_EQ(rec_.header(0).actual_length, 960u);
  EXPECT_EQ(slice(r, 48, 960), Bytes(960, 0));
  EXPECT_EQ(slice(r, 1008, 160), descriptors_for(960));
}

TEST_F(LinkReplies, A960ByteOutRequestIsAcknowledgedWith208Bytes) {
  const Bytes samples(960, 0x5A);
  process_Isoch_out_requests(testing_support::InstalledDeviceSession(),
                             make_usb_request(endpoint_record(0x77, kEpIsochOut, 0, 960, samples, 10)));
  // The block is taken off the playback ring first, as the playback side would, before the
  // acknowledgement is served.
  ASSERT_EQ(soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono), 0);
  ASSERT_TRUE(serve_pb_complete(soft_device(), rec_.writer()));
  ASSERT_EQ(rec_.records().size(), 1u);
  const Bytes& r = rec_.records()[0];
  // An OUT acknowledgement sends no audio back: 48 header bytes + 160 descriptor bytes = 208.
  ASSERT_EQ(r.size(), 208u);
  EXPECT_EQ(rec_.header(0), (UsbipReplyHeader{3, 0x77, 0, 0, 1, 0, 0, 0, 10, 0}));
  EXPECT_EQ(slice(r, 40, 8), Bytes(8, 0));
  EXPECT_EQ(slice(r, 48, 160), descriptors_for(960));
  EXPECT_EQ(soft_device().pb_ring.slot(0).in_use, 0) << "the acknowledged slot is free again";
}

TEST_F(LinkReplies, CompletionsWithNothingQueuedWriteNothing) {
  EXPECT_FALSE(serve_pb_complete(soft_device(), rec_.writer()));
  EXPECT_FALSE(serve_cp_complete(soft_device(), rec_.writer()));
  queue_interrupt(1, /*handed_over=*/false, false);
  // A request that is not handed over is never answered, even though it sits in the list.
  EXPECT_EQ(serve_int_complete(soft_device(), rec_.writer()), 0u);
  EXPECT_TRUE(rec_.records().empty());
  EXPECT_EQ(soft_device().interrupt_requests.size(), 1u) << "a request not yet handed over stays";
}

TEST_F(LinkReplies, InterruptRequestsHandedOverAreAllAnsweredOldestFirst) {
  queue_interrupt(10, true, true, 0x40);
  queue_interrupt(11, false, false);
  queue_interrupt(12, true, false);
  // Only handed-over requests are answered, in list order. Request 11 is skipped and remains,
  // whatever its report state.
  EXPECT_EQ(serve_int_complete(soft_device(), rec_.writer()), 2u);
  ASSERT_EQ(rec_.records().size(), 2u);

  const Bytes& with_report = rec_.records()[0];
  // A ready report adds 33 data bytes: 48 + 33 = 81. The request without a ready report gets the
  // bare 48-byte header.
  ASSERT_EQ(with_report.size(), 81u);
  EXPECT_EQ(rec_.header(0), (UsbipReplyHeader{3, 10, 0, 1, 3, 0, 33, 0, 0, 0}));
  Bytes report(33);
  std::iota(report.begin(), report.end(), 0x40);
  EXPECT_EQ(rec_.data(0), report);

  EXPECT_EQ(rec_.records()[1].size(), 48u);
  EXPECT_EQ(rec_.header(1), (UsbipReplyHeader{3, 12, 0, 1, 3, 0, 0, 0, 0, 0}));

  const std::vector<PendingInterruptRequest> left = soft_device().interrupt_requests.snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().header.seqnum, 11u);
}

TEST_F(LinkReplies, WriteFailuresAreLoggedAndTheItemIsStillTaken) {
  LogCapture log(ZELTO_DBG_ERR);
  rec_.fail_with(1167);
  queue_interrupt(1, true, true);
  // The failed write still counts as served and the request leaves the list, so a broken writer
  // cannot make the same reply repeat.
  EXPECT_EQ(serve_int_complete(soft_device(), rec_.writer()), 1u);
  EXPECT_EQ(log.count("Write Failed 0 :1167"), 1);
  process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                            make_usb_request(endpoint_record(2, kEpIsochIn, 1, 32)));
  EXPECT_TRUE(serve_cp_complete(soft_device(), rec_.writer()));
  EXPECT_EQ(log.count("Write dev failed"), 1);
  EXPECT_TRUE(soft_device().interrupt_requests.empty());
  EXPECT_FALSE(soft_device().cp_ring.isoch_in_request_waiting());
}

TEST_F(LinkReplies, AnInLengthTheBufferCannotHoldIsCutToWhatFits) {
  // 1000 bytes of reply buffer leave room for 792 bytes of audio.
  RecordingWriter small(1000);
  // The requested length is far beyond any buffer. The reply is cut so that header, audio and
  // descriptors fill the 1000 bytes exactly: 1000 − 48 − 160 = 792, and the descriptors start at
  // 48 + 792 = 840.
  soft_device().cp_ring.queue_in_request(request(4, kEpIsochIn, 1, 0x40010000, 10));
  ASSERT_TRUE(serve_cp_complete(soft_device(), small.writer()));
  ASSERT_EQ(small.records().size(), 1u);
  EXPECT_EQ(small.records()[0].size(), 1000u);
  EXPECT_EQ(small.header(0).actual_length, 792u);
  EXPECT_EQ(slice(small.records()[0], 840, 160), descriptors_for(792));
}

TEST(LinkReplyBuilders, BuffersTooSmallForAReplyGetNothingWritten) {
  // 80 bytes is one byte short of the 81 needed for a reply with a report. Each builder returns 0
  // and leaves every byte as it was.
  Bytes tiny(80, 0xCC);  // one byte short of a reply with a report
  PendingInterruptRequest r;
  r.report_ready = 1;
  EXPECT_EQ(build_interrupt_reply(tiny, r), 0u);
  EXPECT_EQ(build_isoch_out_ack(tiny, UsbipRequestHeader{}), 0u);
  EXPECT_EQ(finish_isoch_in_reply(tiny, UsbipRequestHeader{}, 10, 0), 0u);
  EXPECT_EQ(tiny, Bytes(80, 0xCC));
}

}  // namespace
