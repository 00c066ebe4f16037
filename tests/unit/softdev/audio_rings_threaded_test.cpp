// Both rings under load from two sides at once, each side going through the ring's members as the
// threads of a session do: the link thread stores and acknowledges playback while a render thread reads
// it; a capture writer fills the capture ring while the link thread answers waiting IN requests.
#include "softdev/audio/audio_rings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::endpoint_record;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

constexpr uint32_t kRequests = 3000;
constexpr std::size_t kBlock = 320;

// Every byte of request n's samples is n's low byte, so a torn or mixed-up slot shows.
Bytes block_of(uint32_t n) { return Bytes(kBlock, static_cast<uint8_t>(n)); }

TEST(RingsUnderLoad, PlaybackIsAcknowledgedInStoreOrderAndNeverTorn) {
  LogCapture quiet(ZELTO_DBG_ANY);
  reset_audio_rings(soft_device());
  RecordingWriter rec;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> torn{0};

  // Render side: one slot per period, checked for a uniform block.
  std::thread render([&] {
    Bytes dst(kBlock);
    while (!done.load()) {
      if (soft_device().pb_ring.pb_ring_read(dst.data(), dst.size(), kPbReadMono) >= 0) {
        for (uint8_t b : dst) {
          if (b != dst[0]) ++torn;
        }
      }
    }
  });

  // Link side: store requests while the ring has room, acknowledge consumed slots.
  uint32_t stored = 0;
  uint32_t seq = 1;
  while (rec.records().size() < kRequests) {
    const bool room = soft_device().pb_ring.has_room();
    if (room && stored < kRequests) {
      process_Isoch_out_requests(testing_support::InstalledDeviceSession(),
                                 make_usb_request(endpoint_record(seq, kEpIsochOut, 0, kBlock, block_of(seq), 10)));
      ++seq;
      ++stored;
    }
    serve_pb_complete(soft_device(), rec.writer());
  }
  done.store(true);
  render.join();

  EXPECT_EQ(torn.load(), 0u);
  for (uint32_t i = 0; i < kRequests; ++i) ASSERT_EQ(rec.header(i).seqnum, i + 1) << i;
  reset_audio_rings(soft_device());
}

// Stream stops while the render side keeps reading: whether a period read a slot before the stop
// or the stop gave it up, its request is acknowledged exactly once and in store order.
TEST(RingsUnderLoad, SpeakerStopsWhileRenderingAnswerEveryRequestOnce) {
  constexpr uint32_t kStopEvery = 7;  // stored requests between two stream stops
  LogCapture quiet(ZELTO_DBG_ANY);
  reset_audio_rings(soft_device());
  RecordingWriter rec;
  std::atomic<bool> done{false};

  std::thread render([&] {
    while (!done.load()) {
      soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono);
    }
  });

  uint32_t seq = 1;
  while (seq <= kRequests) {
    const bool room = soft_device().pb_ring.has_room();
    if (room) {
      process_Isoch_out_requests(testing_support::InstalledDeviceSession(),
                                 make_usb_request(endpoint_record(seq, kEpIsochOut, 0, kBlock, block_of(seq), 10)));
      if (seq % kStopEvery == 0) drop_unplayed_playback(soft_device(), rec.writer(), "test");
      ++seq;
    }
    serve_pb_complete(soft_device(), rec.writer());
  }
  drop_unplayed_playback(soft_device(), rec.writer(), "test");
  done.store(true);
  render.join();
  while (serve_pb_complete(soft_device(), rec.writer())) {
  }

  ASSERT_EQ(rec.records().size(), kRequests);
  for (uint32_t i = 0; i < kRequests; ++i) ASSERT_EQ(rec.header(i).seqnum, i + 1) << i;
  reset_audio_rings(soft_device());
}

TEST(RingsUnderLoad, CaptureRequestsAreAnsweredInArrivalOrderWithWholeBlocks) {
  LogCapture quiet(ZELTO_DBG_ANY);
  reset_audio_rings(soft_device());
  RecordingWriter rec;
  std::atomic<bool> done{false};

  // Capture writer: a block whenever a request is waiting, as the capture pacing does.
  std::thread writer([&] {
    uint32_t n = 0;
    while (!done.load()) {
      const Bytes b = block_of(n + 1);
      if (soft_device().cp_ring.cp_ring_write_if_requested(b.data(), b.size(), 1)) ++n;
    }
  });

  for (uint32_t seq = 1; seq <= kRequests; ++seq) {
    process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                              make_usb_request(endpoint_record(seq, kEpIsochIn, 1, kBlock, {}, 10)));
    serve_cp_complete(soft_device(), rec.writer());
  }
  done.store(true);
  writer.join();

  ASSERT_EQ(rec.records().size(), kRequests);
  for (uint32_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(rec.header(i).seqnum, i + 1);
    const Bytes audio = rec.data(i);
    ASSERT_EQ(audio.size(), kBlock + 160);
    // A block or silence, never a mixture.
    for (std::size_t k = 1; k < kBlock; ++k) ASSERT_EQ(audio[k], audio[0]) << i;
  }
  reset_audio_rings(soft_device());
}

}  // namespace
