// The TLS link among threads: the session link's handshake watchdog beside the handshake, a reader
// that waits without the lock, a kick that ends a read, and the debug console's test connection
// running beside the session's link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/run.h"
#include "common/soft_device_state.h"
#include "link/pairing/association.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/transport/tls_transport.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"
#include "platform/os/clock.h"
#include "softdev/soft_device.h"
#include "tests/support/tls_raw_peer.h"
#include "tests/support/tls_session_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using zelto::media::MediaStreams;

namespace {

using testing_support::TlsRawPeer;
using testing_support::TlsSessionTest;

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kHangLimit = std::chrono::seconds(10);

class TlsThreadedTest : public TlsSessionTest {};

// The session link's handshake watchdog kicks ctl_socket only while the soft device is pairing,
// with the lines the program has always written for it; the handshake with a peer that never
// answers then fails with the SSH fall-back. In any other state the watchdog leaves the socket
// alone and the handshake goes on until the peer goes away.
TEST_F(TlsThreadedTest, WatchdogEndsAHandshakeThePeerNeverAnswersOnlyWhilePairing) {
  struct Case {
    int32_t state;
    bool kicked;
    const char* line;
  };
  const Case cases[] = {
      {PAIRING_IN_PROGRESS, true, "Recvd WM_TIMER event(IDT_PROG_DLG_TIMER) for (3)"},
      {ENUMERATING_COMPLETED, false, "Recvd WM_TIMER event(IDT_PROG_DLG_TIMER) for (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::LogCapture log(4);
    auto peer = std::make_unique<TlsRawPeer>(TlsRawPeer::Behaviour::Silent);
    ASSERT_NE(peer->port(), 0);
    soft_device().Soft_device_state.store(c.state);
    platform::ManualClock clock;
    platform::set_clock(&clock);
    auto session = std::async(
        std::launch::async, [this, port = peer->port()] { return initiateTLSConn(link(), setup(), kLoopback, port); });
    if (!c.kicked) {
      const auto until = std::chrono::steady_clock::now() + kHangLimit;
      while (log.count(c.line) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(session.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
          << "the handshake ended while the device was not pairing";
      peer.reset();  // the connection the peer never took is reset
    }
    const bool ended = session.wait_for(kHangLimit) == std::future_status::ready;
    if (!ended) pairing_session().ctl_socket.kick();
    const int result = session.get();
    platform::set_clock(nullptr);
    ASSERT_TRUE(ended) << log.text();
    EXPECT_GE(clock.now_ms(), kTlsHandshakeWatchdogMs);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(pairing_session().ctl_socket.kicked(), c.kicked);
    EXPECT_EQ(log.count("Connection taking too long, closed and try again"), c.kicked ? 1 : 0);
    EXPECT_TRUE(pairing_session().ctl_socket.attached()) << "the socket stays with its owner";
    if (c.kicked) {
      EXPECT_EQ(result, kTlsFailedTrySsh);
      EXPECT_EQ(log.count("TLS: doing SSL_connect done(-1) "), 1);
      EXPECT_EQ(log.count("TLS: case 0x14090086"), 0);
    }
    cleanupTLS(link());
    pairing_session().ctl_socket.close();
  }
}

// While the session thread waits in readTLSPacket, writers still get through; a kick then ends
// the read as a failure, not as the phone closing the link.
TEST_F(TlsThreadedTest, ReaderWaitsWithoutTheLockAndAKickEndsTheRead) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected);
  auto reader = std::async(std::launch::async, [this] {
    char buf[kTlsReadBufferBytes];
    return readTLSPacket(link(), buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader reach its wait
  constexpr int kWriters = 3;
  constexpr int kMessages = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string m = "<W" + std::to_string(w) + ">" + std::to_string(i) + "</W" + std::to_string(w) + ">\n";
        EXPECT_EQ(sendTLSData(link(), m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    const std::string last = "<W" + std::to_string(w) + ">" + std::to_string(kMessages - 1) + "</W";
    EXPECT_TRUE(server->wait_for_output(last)) << w;
  }
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(pairing_session().ctl_socket.kick(), 0);
  ASSERT_EQ(reader.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_LT(reader.get(), 0);
}

// A phone whose record stops halfway: the reader waits for the rest without the lock, so the
// keep-alive and the other writers still send (and the keep-alive's time-out can end the link);
// when the rest arrives the read hands out the whole text.
TEST_F(TlsThreadedTest, HalfARecordLeavesTheLockFreeAndTheRestCompletesTheRead) {
  testing_support::TlsSplitRecordPeer phone(pki().good.cert, pki().good.key);
  ASSERT_NE(phone.port(), 0);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, phone.port()), kTlsConnected) << log_.text();
  ASSERT_TRUE(phone.wait_handshake());
  const std::string text = "<?xml version=\"1.0\"?>\n<request><Status>Paired</Status></request>";
  ASSERT_TRUE(phone.send_record_part(text, 9));  // the header and a few bytes of the body
  auto reader = std::async(std::launch::async, [this] {
    char buf[kTlsReadBufferBytes];
    const int n = readTLSPacket(link(), buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::to_string(n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the reader take the half record
  auto keep_alive = std::async(std::launch::async, [this] {
    const char byte = 0;
    return sendTLSData(link(), &byte, 1);
  });
  const bool sent = keep_alive.wait_for(kHangLimit) == std::future_status::ready;
  if (!sent) pairing_session().ctl_socket.kick();  // frees a reader that holds the lock, so the test can end
  ASSERT_TRUE(sent) << "a write waited for a read that waits for the network";
  EXPECT_EQ(keep_alive.get(), 1);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(phone.send_record_rest());
  ASSERT_EQ(reader.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(reader.get(), text);
}

// The association over TLS with a phone that completes the handshake and never answers: the wait
// for the pairing proof's reply ends after the reply time-out, as if the phone had closed.
TEST_F(TlsThreadedTest, AssociationOverTlsEndsWhenThePhoneNeverAnswers) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected) << log_.text();
  settings_->PLAYBACK_MODE_EN = 0;
  pairing_session().choose_link(LINK_TLS);
  pairing_session().use_ssh_tunnel.store(0);
  pairing_session_->set_pair_code("Kq7Zp2Wd");
  MediaStreams streams;
  const RequestContext context{zelto::common::Run{*program_, *settings_}, *pairing_session_, *soft_device_};
  platform::ManualClock clock;
  platform::set_clock(&clock);
  auto result = std::async(std::launch::async, [&] {
    return start_assoc_client(context, streams, inet_addr(kLoopback), htons(server->port()));
  });
  const bool ended = result.wait_for(kHangLimit) == std::future_status::ready;
  if (!ended) pairing_session().ctl_socket.kick();
  platform::set_clock(nullptr);
  ASSERT_TRUE(ended) << "the association waits for ever for a silent phone";
  EXPECT_EQ(result.get(), kAssocClosed);
  EXPECT_EQ(clock.now_ms(), static_cast<uint64_t>(kAssocReplyTimeoutMs));
  EXPECT_TRUE(server->wait_for_output("<Passcode")) << "the request went out";
  EXPECT_EQ(log_.count("authentication response failed due to connection termination by Tavix"), 1) << log_.text();
}

// The debug console's test connection uses a socket, TLS objects and a watchdog of its own: the
// session's link, its socket and the phone's address text stay as they were.
TEST_F(TlsThreadedTest, TestConnectionRunsBesideTheSessionLink) {
  auto session_peer = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, session_peer->port()), kTlsConnected);
  pairing_session_->set_phone_ip_text("192.0.2.44");
  const int session_fd = pairing_session().ctl_socket.native();

  auto reader = std::async(std::launch::async, [this] {
    char buf[kTlsReadBufferBytes];
    const int n = readTLSPacket(link(), buf);
    return n > 0 ? std::string(buf) : std::string();
  });

  auto test_peer = start_server(pki().good);
  EXPECT_EQ(tls_test_connection(zelto::common::Run{*program_, *settings_}, link(), kLoopback, test_peer->port()),
            kTlsConnected)
      << log_.text();
  {
    // Nothing listening, then a silent peer: the test's own watchdog kicks the test's socket only.
    // The session's reader waits without a time-out, so it never consults the clock.
    TlsRawPeer silent(TlsRawPeer::Behaviour::Silent);
    platform::ManualClock clock;
    platform::set_clock(&clock);
    EXPECT_EQ(tls_test_connection(zelto::common::Run{*program_, *settings_}, link(), kLoopback,
                                  testing_support::tls_unused_port()),
              kTlsFailedNoSsh);
    EXPECT_EQ(tls_test_connection(zelto::common::Run{*program_, *settings_}, link(), kLoopback, silent.port()),
              kTlsFailedTrySsh);
    platform::set_clock(nullptr);
    EXPECT_EQ(log_.count("Connection taking too long, closed and try again"), 1);
  }

  EXPECT_EQ(pairing_session_->phone_ip_text(), "192.0.2.44");
  EXPECT_EQ(pairing_session().ctl_socket.native(), session_fd);
  EXPECT_FALSE(pairing_session().ctl_socket.kicked());
  const std::string request = "<After>test</After>";
  EXPECT_EQ(sendTLSData(link(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  EXPECT_TRUE(session_peer->wait_for_output(request));
  session_peer->type("<Reply>still here</Reply>");
  ASSERT_EQ(reader.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(reader.get(), "<Reply>still here</Reply>");
}

}  // namespace
