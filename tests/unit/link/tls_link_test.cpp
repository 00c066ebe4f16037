// The session's TLS link against real peers on 127.0.0.1: s_server with good and refused
// certificates, a peer that sends the alert unknown_ca, nothing listening, broken CA files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "link/pairing/pairing_session.h"
#include "link/transport/tls_transport.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "shell/window.h"
#include "tests/support/tls_raw_peer.h"
#include "tests/support/tls_session_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using testing_support::OpenSslServerCert;
using testing_support::TlsRawPeer;
using testing_support::TlsSessionTest;

// Every peer listens on the loopback address, and the session connects to it as the phone's
// address.
constexpr const char* kLoopback = "127.0.0.1";

class TlsLinkTest : public TlsSessionTest {
 protected:
  // A failed read becomes a marker such as "<read 0>" that holds the return value, so the failure
  // shows in the expectation's message.
  std::string read_text() {
    char buf[kTlsReadBufferBytes];
    const int n = readTLSPacket(link(), buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<read ") + std::to_string(n) + ">";
  }
};

TEST_F(TlsLinkTest, GoodCertificateConnectsAndCarriesDataBothWays) {
  auto server = start_server(pki().good);
  // An empty phone address is filled in by initiateTLSConn with the address it connected to.
  pairing_session_->set_phone_ip_text("");
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected) << log_.text();
  EXPECT_EQ(pairing_session_->phone_ip_text(), kLoopback);
  EXPECT_EQ(log_.count("TLS: succesfully set your CAfile or CApath correctly"), 1);
  EXPECT_EQ(log_.count("TLS: connected to DeskPhone successfully"), 1);
  EXPECT_EQ(log_.count("TLS: doing SSL_connect done(1) "), 1);

  const std::string request = "<Request>Hello phone</Request>\n";
  EXPECT_EQ(sendTLSData(link(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  EXPECT_TRUE(server->wait_for_output("<Request>Hello phone</Request>"));

  server->type("<Status>Paired</Status>\n");
  EXPECT_EQ(read_text(), "<Status>Paired</Status>\n");
  // 24 is the byte count of the typed line, newline included: 8 + 6 + 9 + 1.
  EXPECT_EQ(log_.count("TLS: readTLSPacket was successful ret (24)"), 1);
  EXPECT_EQ(log_.count("(<Status>Paired</Status>"), 1);
}

// A bounded read gives up after its time of program time without ending the link: what the
// phone sends afterwards is still read.
TEST_F(TlsLinkTest, BoundedReadTimesOutAndTheLinkGoesOn) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected) << log_.text();
  constexpr platform::Dword kBoundMs = 3000;
  // With the manual clock, the read's wait advances program time instead of sleeping, so
  // afterwards the clock reads exactly kBoundMs.
  platform::ManualClock clock;
  platform::set_clock(&clock);
  char buf[kTlsReadBufferBytes];
  bool timed_out = false;
  // A negative result together with timed_out set tells a timeout apart from a closed link.
  EXPECT_LT(link().read_packet_within(buf, kBoundMs, &timed_out), 0);
  platform::set_clock(nullptr);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(clock.now_ms(), kBoundMs);
  server->type("<Later>text</Later>");
  EXPECT_EQ(read_text(), "<Later>text</Later>");
}

// A key text, whole or split over two reads, never reaches the log; other texts do.
TEST_F(TlsLinkTest, SrtpKeyTextsAreNeverLogged) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected) << log_.text();
  server->type("<IppSrtpKey>inline:KEYPARTONE");
  EXPECT_EQ(read_text(), "<IppSrtpKey>inline:KEYPARTONE");
  // A read in the middle of the key carries no marker of its own.
  server->type("KEYPARTMID");
  EXPECT_EQ(read_text(), "KEYPARTMID");
  server->type("KEYPARTTWO</IppSrtpKey>");
  EXPECT_EQ(read_text(), "KEYPARTTWO</IppSrtpKey>");
  server->type("<Call>Idle</Call>");
  EXPECT_EQ(read_text(), "<Call>Idle</Call>");
  const std::string text = log_.text();
  EXPECT_EQ(text.find("KEYPART"), std::string::npos) << text;
  // All four reads still log their success line. Only the key text is left out, while the Call
  // read logs its text.
  EXPECT_EQ(log_.count("TLS: readTLSPacket was successful ret"), 4);
  EXPECT_EQ(log_.count("(<Call>Idle</Call>) ..... "), 1);
}

// A keep-alive byte read together with the start of a key element hides nothing by itself: the
// key is still open for the next read, which holds only key characters.
TEST_F(TlsLinkTest, KeyOpenedBehindAKeepAliveByteStaysHiddenInTheNextRead) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected) << log_.text();
  // The explicit length keeps the leading zero byte, where a C string would end.
  server->type(std::string("\0<IppSrtpKey>inline:", 21));
  EXPECT_EQ(read_text(), std::string("\0<IppSrtpKey>inline:", 21));
  server->type("KEYPARTMID");
  EXPECT_EQ(read_text(), "KEYPARTMID");
  server->type("</IppSrtpKey>");
  EXPECT_EQ(read_text(), "</IppSrtpKey>");
  const std::string text = log_.text();
  EXPECT_EQ(text.find("KEYPART"), std::string::npos) << text;
  EXPECT_EQ(log_.count("TLS: readTLSPacket was successful ret"), 3);
}

// Pairs a member pointer into the test PKI with the line the verify callback is expected to log.
struct RefusedChain {
  const char* name;
  OpenSslServerCert testing_support::OpenSslPki::*cert;
  const char* line;  // what the verify callback says
};

TEST_F(TlsLinkTest, RefusedCertificateChainsGiveNoFallBack) {
  const RefusedChain cases[] = {
      {"other CA", &testing_support::OpenSslPki::other_ca,
       "[cert_verify_callback,tcp]:Server certificate verification failed, Untrusted Certificate,error=20"},
      {"expired", &testing_support::OpenSslPki::expired, "TLS: Cert has expired, error 10"},
      {"not yet valid", &testing_support::OpenSslPki::not_yet_valid, "TLS: Cert Not yet Valid, error 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log(4);
    auto server = start_server(pki().*c.cert);
    EXPECT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsFailedNoSsh) << log.text();
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("TLS: case 0x14090086: check for server cert"), 1);
    EXPECT_EQ(log.count("TLS: SSL_connect error 1"), 1);
    EXPECT_EQ(log.count("TLS: failed due to (error:0A000086:SSL routines::certificate verify failed)"), 1)
        << log.text();
    // Cleaning up the link and closing the socket lets the next case's initiateTLSConn start
    // fresh. A context left in place would block every later set-up.
    cleanupTLS(link());
    pairing_session().ctl_socket.close();
  }
}

// For an untrusted chain, the certificate's subject and issuer are logged, along with the verify
// error at depth 0.
TEST_F(TlsLinkTest, UntrustedCertificateIsShownWithItsNames) {
  auto server = start_server(pki().other_ca);
  EXPECT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsFailedNoSsh);
  EXPECT_EQ(log_.count("TLS: ShowCerts "), 1);
  EXPECT_EQ(log_.count("Subject: /CN=127.0.0.1"), 1) << log_.text();
  EXPECT_EQ(log_.count("Issuer: /CN=other_ca"), 1);
  EXPECT_EQ(log_.count("error with certificate - error 20 at depth (0)"), 1);
  EXPECT_EQ(log_.count("(unable to get local issuer certificate)"), 1);
}

// The raw peer answers with an alert instead of a certificate. The local server-certificate check
// line never appears, and there is still no fallback.
TEST_F(TlsLinkTest, UnknownCaAlertFromThePeerGivesNoFallBack) {
  TlsRawPeer peer(TlsRawPeer::Behaviour::UnknownCaAlert);
  ASSERT_NE(peer.port(), 0);
  EXPECT_EQ(initiateTLSConn(link(), setup(), kLoopback, peer.port()), kTlsFailedNoSsh) << log_.text();
  EXPECT_EQ(log_.count("tlsv1 alert unknown ca"), 1) << log_.text();
  EXPECT_EQ(log_.count("TLS: case 0x14090086"), 0);
}

// Nothing listens: every attempt is refused and followed by the 1 s wait; the Exit command ends
// the attempts after the current wait, and the program's stop ends that wait at once.
TEST_F(TlsLinkTest, RefusedConnectAttemptsAndExit) {
  struct Case {
    int exit;
    bool stopped;
    int attempts;
    int waits_run_out;
  };
  const uint16_t port = testing_support::tls_unused_port();
  // Exit 0 gives four attempts, each followed by a 1 s wait that runs out. Exit 1 gives one
  // attempt and one wait. Exit 1 with the program already stopped gives one attempt whose wait
  // ends at once.
  for (const Case c : {Case{0, false, 4, 4}, Case{1, false, 1, 1}, Case{1, true, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << "exit " << c.exit << " stopped " << c.stopped);
    testing_support::LogCapture log(4);
    platform::ManualClock clock;
    platform::set_clock(&clock);
    program().exit_requested.store(c.exit);
    if (c.stopped) program().stop(StopWakes::WaitsOnly);
    const int result = initiateTLSConn(link(), setup(), kLoopback, port);
    platform::set_clock(nullptr);
    EXPECT_EQ(result, kTlsFailedNoSsh);
    // No sleeps at all: every pause is a wait on the clock, which a stop can end.
    EXPECT_EQ(clock.sleeps(), 0u);
    EXPECT_EQ(clock.expired_waits(), static_cast<uint64_t>(c.waits_run_out));
    // Program time is 1000 ms per wait that ran out, so 4000 for exit 0 and 0 when stopped.
    EXPECT_EQ(clock.now_ms(), 1000u * c.waits_run_out);
    EXPECT_EQ(log.count("TLS: TCP connection failed, Connection refused"), c.attempts) << log.text();
    for (int a = 1; a <= c.attempts; ++a) {
      EXPECT_EQ(log.count("waiting for TLS server " + std::to_string(a) + " sec"), 1);
    }
    EXPECT_EQ(log.count("TLS: failed to connect with DeskPhone"), 1);
    EXPECT_EQ(log.count("TLS: doing SSL_connect"), 0);
    cleanupTLS(link());
  }
}

// A missing or non-PEM CA file fails before any TCP connection with kTlsFailedTrySsh, unlike the
// refused chains.
TEST_F(TlsLinkTest, BrokenCaFilesFailWithFallBack) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "notpem/caCerts");
  testing_support::write_file(dir / "notpem/caCerts/corvZeltoCaCerts.pem", "this is no certificate\n");
  struct Case {
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {dir / "missing/",
       "TLS: failed, check your CAfile or CApath (" + dir.path() + "/missing/caCerts/corvZeltoCaCerts.pem)"},
      {dir / "notpem/", "TLS: failed, file exists, but doesn't seems to be a proper PEM format"},
  };
  const uint16_t port = testing_support::tls_unused_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    testing_support::LogCapture log(4);
    settings_->install_path = c.folder;
    EXPECT_EQ(initiateTLSConn(link(), setup(), kLoopback, port), kTlsFailedTrySsh);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("TLS: TCP connection"), 0);
    // The context stays until the caller's clean-up, and blocks every set-up until then.
    EXPECT_EQ(initiateTLSConn(link(), setup(), kLoopback, port), kTlsFailedTrySsh);
    EXPECT_EQ(log.count("TLS: SSL context already exist "), 1);
    cleanupTLS(link());
    EXPECT_EQ(log.count("TLS: cleanupTLS "), 1);
  }
}

TEST_F(TlsLinkTest, CaFileIsNeverLookedUpInTheWorkingFolder) {
  settings_->install_path = "";
  // An empty or relative install path is placed under executable_dir. An absolute one is used as
  // given, with each backslash doubled.
  EXPECT_EQ(tls_ca_file_path(*settings_), platform::paths::executable_dir() + "/caCerts/corvZeltoCaCerts.pem");
  settings_->install_path = "relative/";
  EXPECT_EQ(tls_ca_file_path(*settings_), platform::paths::executable_dir() + "/relative/caCerts/corvZeltoCaCerts.pem");
  settings_->install_path = "/opt/a\\b/";
  EXPECT_EQ(tls_ca_file_path(*settings_), "/opt/a\\\\b/caCerts/corvZeltoCaCerts.pem");
}

// A second set-up on a connected link refuses with kTlsFailedTrySsh and keeps the same socket.
// Data still flows both ways afterwards.
TEST_F(TlsLinkTest, SecondSetUpLeavesTheLinkWorking) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected);
  const int fd = pairing_session().ctl_socket.native();
  EXPECT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsFailedTrySsh);
  EXPECT_EQ(log_.count("TLS: SSL context already exist "), 1);
  EXPECT_EQ(pairing_session().ctl_socket.native(), fd);
  const std::string request = "<Still>there</Still>";
  EXPECT_EQ(sendTLSData(link(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  EXPECT_TRUE(server->wait_for_output(request));
  server->type("<Reply/>");
  EXPECT_EQ(read_text(), "<Reply/>");
}

TEST_F(TlsLinkTest, WriteAfterThePeerResetFailsAndTheProcessLives) {
  // The process must survive without the program's SIGPIPE setting.
  auto saved = std::signal(SIGPIPE, SIG_DFL);
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected);
  server->kill();
  const std::string request = "<Request>after reset</Request>";
  int result = 0;
  // The first writes after the kill may still succeed. The loop retries every 10 ms, up to 100
  // times, until a send fails.
  for (int i = 0; i < 100 && result >= 0; ++i) {
    result = sendTLSData(link(), request.data(), static_cast<int>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, -1);
  // 30 is the request's length: 9 + 11 + 10.
  EXPECT_EQ(log_.count("TLS: failed to send data(30) to DeskPhone, detail("), 1) << log_.text();
  std::signal(SIGPIPE, saved);
}

TEST_F(TlsLinkTest, PeerClosingEndsReading) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected);
  server->kill();
  char buf[kTlsReadBufferBytes];
  // A peer that closes makes the read return 0, unlike the -1 of a link already cleaned up.
  EXPECT_EQ(readTLSPacket(link(), buf), 0) << log_.text();
  EXPECT_EQ(log_.count("TLS: read failed, nLen 0 nError"), 1);
}

TEST_F(TlsLinkTest, NothingIsUsedAfterCleanUp) {
  auto server = start_server(pki().good);
  ASSERT_EQ(initiateTLSConn(link(), setup(), kLoopback, server->port()), kTlsConnected);
  // Calling cleanupTLS twice is allowed. Afterwards send and read both return -1 without writing
  // the send-failure line.
  cleanupTLS(link());
  cleanupTLS(link());
  const char byte = 'k';
  EXPECT_EQ(sendTLSData(link(), &byte, 1), -1);
  char buf[kTlsReadBufferBytes];
  EXPECT_EQ(readTLSPacket(link(), buf), -1);
  EXPECT_EQ(log_.count("TLS: failed to send data"), 0);
}

}  // namespace
