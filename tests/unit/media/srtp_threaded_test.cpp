// The render thread protects and the receive thread unprotects at the same time, while the
// dispatch hands over the phone's key and starts new streams.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "tests/unit/media/srtp_test_support.h"

using namespace zelto::media;

namespace {

using namespace srtp_test;

// Each of the 300 packets must be both protected by the render thread and unprotected by the
// receive thread for the test to pass.
constexpr int kPackets = 300;
// Rounds of the dispatch loop below; each round repeats the key and raises the new-stream flag
// once, with a yield between rounds so the flag changes while packets are in flight.
constexpr int kNewStreams = 5;

// Hands protected packets from the render thread to the receive thread in order. The render thread
// sets closed after its last packet, so the receiver can tell "nothing yet" from "nothing more".
struct Wire {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<Packet, int>> datagrams;
  bool closed = false;
};

TEST_F(SrtpSides, BothDirectionsRunBesideTheDispatch) {
  Wire wire;
  int sent = 0;
  std::thread render([&] {
    for (int i = 0; i < kPackets; ++i) {
      Packet p{};
      make_packet(p, static_cast<uint8_t>(i));
      const int len = rtp_to_srtp(media_streams(), p.data(), static_cast<int>(kRtpHeaderBytes) + kG722FrameBytes);
      // A zero length leaves the packet off the wire and out of `sent`, so any packet that failed
      // to protect shows up as `sent` falling short of kPackets.
      if (len == 0) continue;
      ++sent;
      std::lock_guard<std::mutex> guard(wire.lock);
      wire.datagrams.emplace_back(p, len);
      wire.ready.notify_one();
    }
    std::lock_guard<std::mutex> guard(wire.lock);
    wire.closed = true;
    wire.ready.notify_one();
  });
  int received = 0;
  std::thread receive([&] {
    for (;;) {
      std::unique_lock<std::mutex> guard(wire.lock);
      wire.ready.wait(guard, [&] { return wire.closed || !wire.datagrams.empty(); });
      // The wait ends on data or on closed, and this returns only when the queue is also empty, so
      // every queued datagram is drained before the thread ends.
      if (wire.datagrams.empty()) return;
      // The packet is copied out of the queue so the lock can be dropped before the unprotect,
      // which then runs beside the render thread's next protect.
      auto [p, len] = wire.datagrams.front();
      wire.datagrams.pop_front();
      guard.unlock();
      if (srtp_to_rtp(media_streams(), p.data(), len) > 0) ++received;
    }
  });
  for (int i = 0; i < kNewStreams; ++i) {
    phone_sends_key(pc_key_);  // the phone repeats its key: no change
    media_->rtp_new_stream.store(1);
    std::this_thread::yield();
  }
  render.join();
  receive.join();
  EXPECT_EQ(sent, kPackets);
  EXPECT_EQ(received, kPackets);
}

}  // namespace
