/*
 * Checks that prepare_and_send_request and prepare_and_send_response write exactly what
 * build_xml_request and build_xml_response produce, and that logging never leaks document
 * contents. The fixture attaches one end of a Unix socket pair as the pairing session's
 * ctl_socket, and peer_bytes reads back whatever arrived at the other end. Each test changes
 * session, program or settings state first, then sends, then compares bytes and log text. The link
 * kind, SIGPIPE handling, the control link lock and eight concurrent senders over a small-buffered
 * loopback TCP connection are covered in turn.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/xml_kinds.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/xml_documents.h"
#include "link/xml/xml_requests.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::link;
using zelto::softdev::SoftDevice;

namespace {

// The octets are copied in order, so the result is in network byte order, the same layout
// inet_addr returns.
uint32_t test_pc_ip() {
  const unsigned char octets[4] = {198, 51, 100, 7};
  uint32_t ip;
  std::memcpy(&ip, octets, sizeof ip);
  return ip;
}
constexpr const char* kPhoneIp = "192.0.2.10";

// The pairing proof in a passcode document: the value of its secret attribute ("" when none).
std::string proof_in(const std::string& doc) {
  const std::string key = "secret=\"";
  const std::size_t at = doc.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  // If there is no closing quote, find returns npos and substr clamps to the end, so the rest of
  // the document is returned.
  return doc.substr(start, doc.find('"', start) - start);
}

// Each test gets a fresh Program, Settings, PairingSession and SoftDevice. TearDown closes only
// peer; own_end is handed to ctl_socket and is not closed here.
class XmlSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    // A failed ASSERT in SetUp ends the test before its body runs.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    own_end = pair[0];
    peer = pair[1];
    pairing_.ctl_socket.attach(own_end);
    // Plain TCP framing over the socket pair is the default; tests switch to LINK_NONE or LINK_TLS
    // where needed.
    pairing_.choose_link(LINK_TCP);
    // Playback mode is the default; tests set it to 0 for what they call re-route mode.
    settings_.PLAYBACK_MODE_EN = 1;
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }
  // This test's run, pairing session and device, as a session hands them to its messages.
  RequestContext ctx() { return RequestContext{zelto::common::Run{program_, settings_}, pairing_, device_}; }

  // Everything the peer holds right now (the sends are done when this is called).
  std::string peer_bytes() {
    std::string got;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT makes the loop stop at the first recv that would block (-1) or at end of
      // stream (0). Bytes still in flight would be missed, hence the precondition above.
      const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  void close_peer() {
    close(peer);
    // Setting -1 makes TearDown skip the already closed descriptor.
    peer = -1;
  }

  Program program_;
  Settings settings_;
  PairingSession pairing_;
  SoftDevice device_;
  int own_end = -1;
  int peer = -1;
};

// Logging is captured at the fullest level, so any document text that reached the log would be
// found.
TEST_F(XmlSendTest, PeerReceivesExactlyTheDocumentAndNothingOfItIsLogged) {
  testing_support::LogCapture log(ZELTO_DBG_FULL);
  // The session and program state the sender reads. The values below mirror the same state so that
  // the builder produces the expected document.
  pairing_.pc_ip.store(test_pc_ip());
  pairing_.use_ssh_tunnel.store(0);
  pairing_.phone_ip.store(inet_addr(kPhoneIp));
  pairing_.set_pair_code("PairCod8");
  program_.pc_lock_status.store(1);

  XmlRequestValues values;
  values.pc_locked = true;
  values.pc_ip = test_pc_ip();
  values.pair_code = "PairCod8";
  // The name request also carries the text passed as its third argument, so it gets its own copy
  // of the values.
  XmlRequestValues name_values = values;
  name_values.text = "Bob <Private>";

  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PC_LOCK_STATUS, nullptr), 0);
  EXPECT_EQ(peer_bytes(), build_xml_request(XML_REQ_PC_LOCK_STATUS, true, values));
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_CLIENT_IP_ADDRESS, nullptr), 0);
  EXPECT_EQ(peer_bytes(), build_xml_request(XML_REQ_CLIENT_IP_ADDRESS, true, values));
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_OTHER_PARTY_NAME, "Bob <Private>"), 0);
  EXPECT_EQ(peer_bytes(), build_xml_request(XML_REQ_OTHER_PARTY_NAME, true, name_values));
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PASSCODE, nullptr), 0);
  // The proof cannot be predicted here, so it is read from what was sent and placed into values.
  // The whole passcode document is then compared.
  const std::string passcode = peer_bytes();
  // The proof is made for the phone's address; it is the whole 128 characters, made at send time.
  const std::string secret = proof_in(passcode);
  EXPECT_EQ(secret.size(), kXmlPasscodeSecretMaxBytes) << passcode;
  values.passcode_secret = secret;
  EXPECT_EQ(passcode, build_xml_request(XML_REQ_PASSCODE, true, values));

  char slots[3][kXmlTextSlotBytes] = {"sip:bob@example.com", "bob", "Hunter&amp;2"};
  // Responses take the pairing session rather than a request context; the three slots feed the
  // sign-in help document.
  EXPECT_EQ(prepare_and_send_response(pairing_, XML_RSP_SIGNIN_HELP, slots), 0);
  EXPECT_EQ(peer_bytes(), build_xml_response(XML_RSP_SIGNIN_HELP, {slots[0], slots[1], slots[2]}));
  EXPECT_EQ(prepare_and_send_response(pairing_, XML_RSP_SIGNIN_ENUMERATING), 0);
  EXPECT_EQ(peer_bytes(), build_xml_response(XML_RSP_SIGNIN_ENUMERATING));

  const std::string logged = log.text();
  // Pieces of the secret, the pair code, the name, the slot texts and the document tags must all
  // be missing from the log text.
  for (const std::string& secret_piece :
       {secret.substr(0, 16), std::string("PairCod8"), std::string("Private"), std::string("Hunter"),
        std::string("sip:bob"), std::string("<request"), std::string("<response")})
    EXPECT_EQ(logged.find(secret_piece), std::string::npos) << secret_piece;
}

// With the tunnel in use, the passcode element carries the pair code in its value and has no
// secret attribute at all.
TEST_F(XmlSendTest, PasscodeOverTheTunnelAsksForNoProof) {
  pairing_.use_ssh_tunnel.store(1);
  pairing_.phone_ip.store(inet_addr(kPhoneIp));
  pairing_.set_pair_code("PairCod8");
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PASSCODE, nullptr), 0);
  const std::string got = peer_bytes();
  EXPECT_NE(got.find("<Passcode version=\"1.0\" value=\"PairCod8\">\n</Passcode>\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

TEST_F(XmlSendTest, GruuRequestEmptiesTheHeldGruuInBothModes) {
  // Reads a copy of the held gruu as a string so it can be compared after each send.
  const auto held = [this] { return std::string(device_.hid_requests.gruu_snapshot().gruu); };
  device_.hid_requests.store_gruu("sip:old@example.test;gruu");
  // A request of another kind leaves the held gruu in place; only GRUU_REQUEST empties it,
  // whichever PLAYBACK_MODE_EN is set.
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_MEDIA_PORT, nullptr), 0);
  EXPECT_EQ(held(), "sip:old@example.test;gruu");
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_GRUU_REQUEST, nullptr), 0);
  EXPECT_EQ(held(), "");
  device_.hid_requests.store_gruu("sip:old@example.test;gruu");
  settings_.PLAYBACK_MODE_EN = 0;
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_GRUU_REQUEST, nullptr), 0);
  EXPECT_EQ(held(), "");
}

TEST_F(XmlSendTest, UnknownAndReRouteEmptyKindsAreLoggedAndStillSendAWholeDocument) {
  testing_support::LogCapture log(ZELTO_DBG_INFO);
  // Kind 0 with empty values gives the empty documents that unknown kinds are expected to produce.
  const std::string empty_request = build_xml_request(0, true, {});
  const std::string empty_response = build_xml_response(0);

  // Kind 40 is unknown: the empty request is still sent, the call still returns 0, and one log
  // line is written.
  EXPECT_EQ(prepare_and_send_request(ctx(), 40, nullptr), 0);
  EXPECT_EQ(peer_bytes(), empty_request);
  EXPECT_EQ(log.count("unKnown request"), 1);

  settings_.PLAYBACK_MODE_EN = 0;
  // In re-route mode PB_START is treated like an unknown kind, so the count rises to 2.
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PB_START, nullptr), 0);
  EXPECT_EQ(peer_bytes(), empty_request);
  EXPECT_EQ(log.count("unKnown request"), 2);
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PC_LOCK_STATUS, nullptr), 0);
  // This fixture's program never set pc_lock_status, so the document reports false.
  EXPECT_NE(peer_bytes().find("<PCLockStatus>false</PCLockStatus>"), std::string::npos);
  EXPECT_EQ(log.count("unKnown request"), 2) << "kinds built in re-route mode are not logged";

  // Response kind 9 is unknown: an empty response is sent and one error line is logged with both
  // the prefix and the message.
  EXPECT_EQ(prepare_and_send_response(pairing_, 9), 0);
  EXPECT_EQ(peer_bytes(), empty_response);
  EXPECT_EQ(log.count("Norvex ERR:"), 1);
  EXPECT_EQ(log.count("Unknown response code"), 1);
}

TEST_F(XmlSendTest, WithoutALinkNothingIsSentAndTheResultIsZero) {
  // With no link chosen, both sends return 0 and write nothing to the socket.
  pairing_.choose_link(LINK_NONE);
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PC_LOCK_STATUS, nullptr), 0);
  EXPECT_EQ(prepare_and_send_response(pairing_, XML_RSP_SIGNIN_LC_SIGN_OUT), 0);
  EXPECT_EQ(peer_bytes(), "");
}

TEST_F(XmlSendTest, ClosedOrKickedLinkFailsWithoutSigpipe) {
  // With SIGPIPE at its default action a send that raised it would end this process.
  struct sigaction dfl = {}, saved = {};
  dfl.sa_handler = SIG_DFL;
  // The previous action is saved and restored at the end of the test.
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);
  // Writing to a socket pair whose other end is closed fails with EPIPE, so both sends return -1.
  close_peer();
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_LC_MUTE, nullptr), -1);
  EXPECT_EQ(prepare_and_send_response(pairing_, XML_RSP_DISMISS_SIGNIN_HELP), -1);
  // After kick the send still fails, and after close no socket is attached; both return -1.
  pairing_.ctl_socket.kick();
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_LC_MUTE, nullptr), -1);
  pairing_.ctl_socket.close();
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_LC_MUTE, nullptr), -1) << "no socket attached";
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(XmlSendTest, TlsLinkWithoutAConnectionFailsAndLeavesTheSocketAlone) {
  // Choosing TLS with no TLS connection makes both sends fail. The attached socket gets no bytes.
  pairing_.choose_link(LINK_TLS);
  EXPECT_EQ(prepare_and_send_request(ctx(), XML_REQ_PC_LOCK_STATUS, nullptr), -1);
  EXPECT_EQ(prepare_and_send_response(pairing_, XML_RSP_SIGNIN_LC_SIGN_OUT), -1);
  EXPECT_EQ(peer_bytes(), "");
}

TEST_F(XmlSendTest, TcpSendWaitsForTheControlLinkLock) {
  // The test holds the control link lock, so the sender thread must block before it writes
  // anything.
  auto held = pairing_.lock_ctl_link();
  auto sender =
      std::async(std::launch::async, [this] { return prepare_and_send_request(ctx(), XML_REQ_LC_IN_CALL, nullptr); });
  // A timeout after 50 ms shows that the sender has not returned yet.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pollfd pfd = {peer, POLLIN, 0};
  // A zero timeout makes poll report readiness at once; 0 means no byte has reached the peer.
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "nothing may be written while another holder has the lock";
  held.unlock();
  // Once the lock is released, the blocked send completes and the whole document arrives.
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(peer_bytes(), build_xml_request(XML_REQ_LC_IN_CALL, true, {}));
}

// A loopback TCP connection whose writer side becomes `pairing`'s ctl_socket. Its small buffers make large
// writes go out in parts, which documents of different threads would interleave without the lock.
constexpr int kSmallSendBuffer = 4096;
constexpr int kSmallReceiveBuffer = 8192;
void attach_small_tcp_link(PairingSession& pairing, int* peer) {
  const int small = kSmallSendBuffer;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // Port 0, left by the zero initialiser, lets the system pick a free port; getsockname then reads
  // it back into addr for connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(writer, 0);
  setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int one = 1;
  // TCP_NODELAY sends each small part as soon as it is written, instead of holding it back to join
  // later writes.
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On loopback the connect completes against the listen backlog, so the accept that follows does
  // not block.
  ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  *peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(*peer, 0);
  const int receive = kSmallReceiveBuffer;
  setsockopt(*peer, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  pairing.ctl_socket.attach(writer);
}

TEST_F(XmlSendTest, ConcurrentSendersNeverInterleaveDocuments) {
  // The socket pair is dropped, then replaced by the loopback TCP link. The new reader end goes
  // into peer, so TearDown still closes it.
  pairing_.ctl_socket.close();
  close_peer();
  attach_small_tcp_link(pairing_, &peer);
  timeval limit = {10, 0};
  // A 10 second receive timeout makes a stalled reader's recv fail and its loop end, so the test
  // cannot hang.
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  constexpr int kThreads = 8;
  // 8 threads × 25 rounds × 2 documents gives 400 documents on one stream.
  constexpr int kRounds = 25;
  std::vector<std::string> texts;
  std::vector<std::array<char[kXmlTextSlotBytes], 3>> slots(kThreads);
  std::map<std::string, int> expected;
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's text is unique: for t = 2 it is 400 'C's, then "&<2". It also holds characters
    // that the builder has to escape.
    texts.push_back(std::string(400, static_cast<char>('A' + t)) + "&<" + std::to_string(t));
    XmlRequestValues v;
    v.text = texts.back();
    const std::string req = build_xml_request(XML_REQ_CALL_STATUS, true, v);
    for (auto& slot : slots[t]) {
      std::memset(slot, 0, sizeof slot);
      // Each slot is zeroed, then its first 500 bytes are set to 'a' + t, so every response is
      // specific to its thread.
      std::memset(slot, 'a' + t, 500);
    }
    const std::string rsp = build_xml_response(XML_RSP_SIGNIN_HELP, {slots[t][0], slots[t][1], slots[t][2]});
    // Every document is expected kRounds times. total is the exact byte count that the reader
    // waits for.
    expected[req] += kRounds;
    expected[rsp] += kRounds;
    total += kRounds * (req.size() + rsp.size());
  }

  auto reader = std::async(std::launch::async, [&] {
    // Let the senders fill the buffers first, so that their writes go out in parts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string got;
    char buf[256];
    while (got.size() < total) {
      const ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; the rest by reference, for texts, slots, failures and the fixture.
    senders.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (prepare_and_send_request(ctx(), XML_REQ_CALL_STATUS, texts[t].c_str()) != 0) failures.fetch_add(1);
        if (prepare_and_send_response(pairing_, XML_RSP_SIGNIN_HELP, slots[t].data()) != 0) failures.fetch_add(1);
      }
    });
  }
  // The senders are joined first; the reader goes on until it has total bytes or its recv fails.
  for (auto& s : senders) s.join();
  const std::string stream = reader.get();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(stream.size(), total);

  std::map<std::string, int> seen;
  std::size_t pos = 0;
  // The stream is cut at the nearest closing tag of either kind. Each piece is one document, and
  // the loop counts how often each piece appears.
  while (pos < stream.size()) {
    std::size_t end = std::string::npos;
    for (const char* close_tag : {"</request>\n", "</response>\n"}) {
      const std::size_t at = stream.find(close_tag, pos);
      if (at != std::string::npos && (end == std::string::npos || at + std::strlen(close_tag) < end))
        end = at + std::strlen(close_tag);
    }
    // A piece with no closing tag means the stream ends inside a document.
    ASSERT_NE(end, std::string::npos);
    ++seen[stream.substr(pos, end - pos)];
    pos = end;
  }
  // Any interleaved write would yield a piece that no builder produced, or change a count, so the
  // maps would differ.
  EXPECT_TRUE(seen == expected) << "documents were mixed or lost";
}

}  // namespace
