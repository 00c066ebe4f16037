// The three playback-mode audio threads as the session runs them: started, driven through their
// events and real loopback UDP sockets, and stopped by their stop requests. Waits are bounded;
// nothing sleeps to let time pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_lists.h"
#include "media/playback/g722_glue.h"
#include "media/playback/playback_threads.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/rtp_header.h"
#include "media/rtp/srtp_session.h"
#include "platform/net/control_socket.h"
#include "platform/net/udp_datagram.h"
#include "platform/net/udp_socket.h"
#include "platform/os/event.h"
#include "platform/os/realtime.h"
#include "platform/os/thread.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/device_events.h"
#include "softdev/soft_device.h"
#include "tests/support/soft_device_scope.h"
#include "tests/unit/media/srtp_test_support.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using platform::Event;
using platform::ResetMode;
using Bytes = std::vector<uint8_t>;

constexpr platform::Dword kBoundMs = 5000;
constexpr platform::Dword kQuietMs = 50;  // how long "nothing happens" is watched

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t be = 0;
  std::memcpy(&be, bytes, sizeof be);
  return be;
}
const uint32_t kLoopback = ipv4(127, 0, 0, 1);

// A UDP socket bound on a loopback address; its port in port().
class UdpEnd {
 public:
  explicit UdpEnd(uint32_t addr_be = kLoopback, uint16_t port = 0) {
    int err = 0;
    const int fd = platform::udp_socket(&err);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(platform::bind_ipv4(fd, addr_be, port), 0);
    sock_.attach(fd);
    uint32_t local = 0;
    EXPECT_EQ(platform::local_ipv4_endpoint(fd, &local, &port_), 0);
  }
  uint16_t port() const { return port_; }
  long send(const Bytes& d, uint16_t to_port) {
    return platform::send_datagram_to(sock_.native(), d.data(), d.size(), kLoopback, to_port);
  }
  // The next datagram within the bound; empty when none came.
  Bytes receive() {
    if (!sock_.wait_readable(kBoundMs)) return {};
    uint8_t buf[512];
    const long n = sock_.recv_from(buf, sizeof buf, nullptr, nullptr);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

 private:
  platform::ControlSocket sock_;
  uint16_t port_ = 0;
};

// A free loopback port: bound once, then released for the thread to take.
uint16_t free_port() { return UdpEnd().port(); }

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The session's side of a playback session: a soft device and media streams of its own, the media
// socket and the events the session hands its threads.
class PlaybackThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_audio_rings(soft_device());
    int err = 0;
    const int fd = platform::udp_socket(&err);
    ASSERT_GE(fd, 0);
    media_streams().media_socket.attach(fd);
    media_streams().media_phone_ip.store(kLoopback);
    media_streams().media_port.store(phone_.port());
    media_streams().pc_ip.store(kLoopback);
  }
  void TearDown() override {
    host_.mic_active.store(0);
    reset_audio_rings(soft_device());
  }
  // As the session stops a paced thread: its stop request together with its gate.
  static void stop_paced(const platform::WorkerHandle& w, const Event& gate) {
    w->request_stop();
    gate->set();
    EXPECT_TRUE(w->wait_done(kBoundMs));
    EXPECT_TRUE(w->close(kBoundMs));
  }

  // Starts `routine` on a worker with this session's call.
  platform::WorkerHandle start(const char* name, void (*routine)(const MediaSession&)) {
    return platform::start_worker(name, [this, routine] { routine(session_); });
  }

  SoftDeviceScope soft_device_;
  MediaStreamsScope media_;
  UdpEnd phone_;
  Event pb_gate_ = platform::create_event(ResetMode::Manual, false);
  Event pb_complete_ = platform::create_event(ResetMode::Auto, false);
  Event pb_ready_ = platform::create_event(ResetMode::Auto, false);
  Event cp_gate_ = platform::create_event(ResetMode::Manual, false);
  Event cp_complete_ = platform::create_event(ResetMode::Auto, false);
  DeviceEvents events_ = [this] {
    DeviceEvents ev;
    ev.pb_complete = pb_complete_;
    ev.cp_complete = cp_complete_;
    ev.int_complete = platform::create_event(ResetMode::Auto, false);
    ev.pb_start_stop = pb_gate_;
    ev.cp_start_stop = cp_gate_;
    ev.pb_ready = pb_ready_;
    return ev;
  }();
  const zelto::common::Run run_{program(), settings()};
  DeviceSessionState host_;
  const MediaSession session_{*soft_device_, host_, *media_, events_, run_};
};

TEST_F(PlaybackThreads, RenderTicksOnlyWhileTheGateIsOpen) {
  media_streams().pb_session_ok.store(1);
  auto w = start("render", zelto_audio_render_playback);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(platform::wait_one(*pb_ready_, kBoundMs), platform::kWaitObject0);
  EXPECT_EQ(platform::wait_one(*pb_complete_, kQuietMs), platform::kWaitTimeout);

  pb_gate_->set();
  uint16_t first_seq = 0;
  for (int i = 0; i < 3; ++i) {
    const Bytes p = phone_.receive();
    ASSERT_EQ(p.size(), kRtpHeaderBytes + kG722FrameBytes) << i;
    RtpHeader h;
    ASSERT_TRUE(decode_rtp_header(p.data(), p.size(), &h));
    if (i == 0) first_seq = h.sequence;
    EXPECT_EQ(h.sequence, static_cast<uint16_t>(first_seq + i));
    EXPECT_EQ(h.payload_type, kRtpPayloadTypeG722);
    EXPECT_EQ(platform::wait_one(*pb_complete_, kBoundMs), platform::kWaitObject0) << i;
  }
  stop_paced(w, pb_gate_);
}

TEST_F(PlaybackThreads, RenderStopsFromTheClosedGate) {
  auto w = start("render", zelto_audio_render_playback);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(platform::wait_one(*pb_ready_, kBoundMs), platform::kWaitObject0);
  stop_paced(w, pb_gate_);
  EXPECT_FALSE(srtp_tx_session_present(media_streams()));
}

TEST_F(PlaybackThreads, CapturePacingSignalsWhileRequestsWait) {
  auto w = start("capture", zelto_audio_capture_playback);
  ASSERT_NE(w, nullptr);
  cp_gate_->set();
  EXPECT_EQ(platform::wait_one(*cp_complete_, kQuietMs), platform::kWaitTimeout);
  soft_device().cp_ring.queue_in_request(UsbipRequestHeader{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::wait_one(*cp_complete_, kBoundMs), platform::kWaitObject0) << i;
  cp_gate_->reset();
  stop_paced(w, cp_gate_);
}

// The scheduling policy of this process's thread named `name` (field 41 of its stat line), or -1.
int policy_of_thread(const std::string& name) {
  constexpr int kPolicyField = 41;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis start with the third.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= kPolicyField && fields >> field; ++i) {
    }
    return std::atoi(field.c_str());
  }
  return -1;
}

// The process runs its playback audio threads in the real-time class: both paced threads are under
// the real-time policy while they tick, so that a busy machine does not hold their periods up.
TEST_F(PlaybackThreads, ThePacedThreadsTickUnderTheRealTimePolicy) {
  platform::RealtimeTicket probe;
  if (platform::enter_realtime(probe) != platform::RealtimeResult::Raised) GTEST_SKIP() << "not permitted here";
  platform::leave_realtime(probe);
  constexpr int kFifoPolicy = 1;
  struct Row {
    const char* name;
    void (*routine)(const MediaSession&);
    Event gate, ticked;
  };
  media_streams().pb_session_ok.store(1);
  for (const Row& row : {Row{"render", zelto_audio_render_playback, pb_gate_, pb_complete_},
                         Row{"capture", zelto_audio_capture_playback, cp_gate_, cp_complete_}}) {
    SCOPED_TRACE(row.name);
    soft_device().cp_ring.queue_in_request(UsbipRequestHeader{});
    auto w = start(row.name, row.routine);
    ASSERT_NE(w, nullptr);
    row.gate->set();
    ASSERT_EQ(platform::wait_one(*row.ticked, kBoundMs), platform::kWaitObject0);
    EXPECT_EQ(policy_of_thread(row.name), kFifoPolicy);
    row.gate->reset();
    stop_paced(w, row.gate);
  }
}

TEST_F(PlaybackThreads, WorkerStopEndsThePacedThreadsAtTheirGates) {
  for (void (*routine)(const MediaSession&) : {zelto_audio_render_playback, zelto_audio_capture_playback}) {
    auto w = start("paced", routine);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(platform::stop_and_close(w, kBoundMs));
  }
}

class ReceiveThread : public PlaybackThreads {
 protected:
  void SetUp() override {
    PlaybackThreads::SetUp();
    media_streams().media_port.store(free_port());
    host_.mic_active.store(1);
    media_streams().mic_session_ok.store(1);
    cp_gate_->set();
    start_thread();
  }
  void start_thread() {
    w_ = start("receive", zelto_th_samples_receive);
    ASSERT_NE(w_, nullptr);
    // The thread binds the media socket to the PC's address and the media port.
    ASSERT_TRUE(eventually([] {
      uint32_t addr = 0;
      uint16_t port = 0;
      const MediaStreams& m = media_streams();
      return platform::local_ipv4_endpoint(m.media_socket.native(), &addr, &port) == 0 && port == m.media_port.load();
    }));
  }
  void TearDown() override {
    if (w_) {
      EXPECT_TRUE(platform::stop_and_close(w_, kBoundMs));
      EXPECT_FALSE(srtp_rx_session_present(media_streams()));
    }
    PlaybackThreads::TearDown();
  }
  static Bytes datagram(uint8_t seed) {
    Bytes d(kRtpHeaderBytes + kG722FrameBytes);
    d[0] = 0x80;
    d[1] = kRtpPayloadTypeG722;
    for (std::size_t i = kRtpHeaderBytes; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
    return d;
  }
  static Bytes decoded(const std::vector<Bytes>& in_order) {
    G722DecoderContext dec;
    dec.init_G722_to_PCM();
    int16_t pcm[kPcmBlockSamples];
    for (const Bytes& d : in_order) EXPECT_EQ(dec.G722_to_PCM(d.data() + kRtpHeaderBytes, pcm), kG722ToPcmBytes);
    return Bytes(reinterpret_cast<uint8_t*>(pcm), reinterpret_cast<uint8_t*>(pcm) + kPcmBlockBytes);
  }
  // The slot the next capture block goes to. The raw write index runs on across sessions and
  // names slot 0 as 16 after a wrap (and as 0 after a reset), so only its slot can be compared.
  static std::size_t write_slot() { return ring_slot(soft_device().cp_ring.indexes().write_index); }
  // The slot `n` places after `from`.
  static std::size_t slot_after(std::size_t from, std::size_t n) { return (from + n) % kRingSlots; }
  static Bytes slot(std::size_t index) {
    const CaptureSlot s = soft_device().cp_ring.slot(index);
    return Bytes(s.data, s.data + s.length);
  }

  platform::WorkerHandle w_;
};

TEST_F(ReceiveThread, OnlyThePhonesAddressFeedsTheMicrophone) {
  UdpEnd stranger(ipv4(127, 0, 0, 2));
  const std::size_t before = write_slot();
  const Bytes foreign = datagram(1), phone = datagram(2);
  ASSERT_GT(stranger.send(foreign, media_streams().media_port.load()), 0);
  ASSERT_GT(phone_.send(phone, media_streams().media_port.load()), 0);
  ASSERT_TRUE(eventually([&] { return write_slot() != before; }));
  EXPECT_EQ(write_slot(), slot_after(before, 1));
  EXPECT_EQ(slot(before), decoded({phone}));
}

TEST_F(ReceiveThread, ClosedGateHoldsDatagramsInTheSocket) {
  const std::size_t before = write_slot();
  const auto at = [before](std::size_t n) { return slot_after(before, n); };
  const Bytes first = datagram(3), second = datagram(4), third = datagram(5);
  ASSERT_GT(phone_.send(first, media_streams().media_port.load()), 0);
  ASSERT_TRUE(eventually([&] { return write_slot() == at(1); }));
  cp_gate_->reset();
  // The thread may already be waiting for the next datagram when the gate closes: that one it
  // still stores; the one after it stays in the socket until the gate opens.
  ASSERT_GT(phone_.send(second, media_streams().media_port.load()), 0);
  ASSERT_GT(phone_.send(third, media_streams().media_port.load()), 0);
  const Event never = platform::create_event(ResetMode::Manual, false);
  EXPECT_EQ(platform::wait_one(*never, kQuietMs), platform::kWaitTimeout);
  EXPECT_NE(write_slot(), at(3));
  cp_gate_->set();
  ASSERT_TRUE(eventually([&] { return write_slot() == at(3); }));
  EXPECT_EQ(slot(at(1)), decoded({first, second}));
  EXPECT_EQ(slot(at(2)), decoded({first, second, third}));
}

TEST_F(ReceiveThread, StopRequestEndsAThreadWaitingForTheGate) {
  cp_gate_->reset();
  EXPECT_TRUE(platform::stop_and_close(w_, kBoundMs));
  EXPECT_FALSE(srtp_rx_session_present(media_streams()));
  w_.reset();
}

// With SRTP the receive thread makes a session from the phone's key; its stop path frees it.
class ReceiveThreadSrtp : public ReceiveThread {
 protected:
  // A datagram as the phone protects it with `key` (the PC's transmit side plays the phone).
  static Bytes protected_datagram(const srtp_test::Key& key) {
    srtp_test::pc_key_drawn(key);
    media_streams().rtp_tx_state = RtpTxState{};
    media_streams().srtp_encryption.store(1);
    media_streams().rtp_new_stream.store(1);
    EXPECT_EQ(zelto_srtp_tx_init(media_streams()), 1);
    srtp_test::Packet p{};
    const int len = rtp_to_srtp(media_streams(), p.data(), srtp_test::make_packet(p, 7));
    zelto_srtp_tx_shutdown(media_streams());
    return Bytes(p.begin(), p.begin() + len);
  }
};

TEST_F(ReceiveThreadSrtp, StopFreesTheReceiveSessionItMade) {
  // A key of its own per run: the transmit side never makes a second session for a key and SSRC
  // it has used.
  static uint8_t runs = 0;
  const srtp_test::Key key = srtp_test::key_of(static_cast<uint8_t>(0xA5 + runs++));
  const Bytes d = protected_datagram(key);
  ASSERT_EQ(d.size(), kRtpHeaderBytes + kG722FrameBytes + 10);
  srtp_test::phone_sends_key(key);
  media_streams().ipp_srtp_key_received.store(1);
  const std::size_t before = write_slot();
  ASSERT_GT(phone_.send(d, media_streams().media_port.load()), 0);
  ASSERT_TRUE(eventually([&] { return write_slot() != before; })) << "the datagram was unprotected and stored";
  EXPECT_EQ(srtp_live_sessions(), 1);
  EXPECT_TRUE(platform::stop_and_close(w_, kBoundMs));
  w_.reset();
  EXPECT_FALSE(srtp_rx_session_present(media_streams()));
  EXPECT_EQ(srtp_live_sessions(), 0);
}

// A reconnect: the next pairing session of the run has a receive thread of its own, and the phone
// gives it the key it gave before. That thread still unprotects and stores the phone's audio.
TEST_F(ReceiveThreadSrtp, LaterSessionWithThePhonesSameKeyStoresItsAudio) {
  static uint8_t runs = 0;
  const srtp_test::Key key = srtp_test::key_of(static_cast<uint8_t>(0x3B + runs++));
  media_streams().srtp_encryption.store(1);
  const auto from_phone = [&key] {
    srtp_test::Packet p{};
    const int len = srtp_test::protect_as_phone(p.data(), srtp_test::make_packet(p, 9), key);
    EXPECT_GT(len, 0);
    return Bytes(p.begin(), p.begin() + std::max(len, 0));
  };
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    if (session > 0) {
      // The session's teardown: the thread stops, the media socket is made anew.
      ASSERT_TRUE(platform::stop_and_close(w_, kBoundMs));
      w_.reset();
      ASSERT_EQ(srtp_live_sessions(), 0);
      media_streams().media_socket.close();
      int err = 0;
      const int fd = platform::udp_socket(&err);
      ASSERT_GE(fd, 0);
      media_streams().media_socket.attach(fd);
      start_thread();
    }
    srtp_test::phone_sends_key(key);
    media_streams().ipp_srtp_key_received.store(1);
    const std::size_t before = write_slot();
    ASSERT_GT(phone_.send(from_phone(), media_streams().media_port.load()), 0);
    ASSERT_TRUE(eventually([&] { return write_slot() != before; })) << "the phone's audio was stored";
  }
}

}  // namespace
