// Any host on the segment can send to the discovery port. Datagrams that are not an announcement
// of their sender are ignored, and so is most of their log line when they come in a flood: a few
// lines a second, the later ones with the count of what was left out. Runs in a network namespace
// of its own (the discovery port is bound here).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/log_throttle.h"
#include "link/pairing/announcement.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kAnnouncedPort = 24810;
constexpr int kFloodDatagrams = 3000;
constexpr int kFloodBatch = 100;  // then a pause, so that the receive queue rarely overflows
constexpr const char* kNeighbour = "127.0.0.3";
constexpr const char* kNamedAddress = "10.0.0.9";  // what the neighbour's datagrams claim to be

// Program time stands still: every datagram of the flood falls into the same second of program
// time, however slowly the test machine delivers them.
constexpr uint64_t kFrozenAt = 7000000;

// Sends the flood from `from`; the datagrams name another address than their sender.
int send_flood(const char* from) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, from, &self.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return 0;
  std::array<uint8_t, kAnnouncementBytes> datagram{};
  in_addr named{};
  inet_pton(AF_INET, kNamedAddress, &named);
  std::memcpy(datagram.data(), &named.s_addr, sizeof named.s_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sent = 0;
  for (int i = 0; i < kFloodDatagrams; ++i) {
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      ++sent;
    if (i % kFloodBatch == kFloodBatch - 1) std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  return sent;
}

TEST_F(SessionTest, DatagramFloodFromTheSegmentWritesABoundedNumberOfLines) {
  StillClock frozen(kFrozenAt);
  platform::set_clock(&frozen);
  pairing_session().pair_mode.store(PAIR_MODE_AUTO);
  fake.tls_result = -2;  // the phone's announcement then ends the session at once
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  std::thread session([this] { run_discovery_server(); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (log.count("Waiting for IP-Phone Connection(on UDP).....") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(send_flood(kNeighbour), kFloodDatagrams) << "no address " << kNeighbour << ": not in a network namespace?";
  {
    testing_support::Announcer phone("127.0.0.2", kAnnouncedPort, kProtocolTls);
    session.join();
  }
  const std::string line =
      std::string("Ignoring datagram from ") + kNeighbour + "(len 16): not an announcement of its sender";
  const int lines = log.count(line);
  EXPECT_GE(lines, static_cast<int>(kOutsideInputBurst));
  EXPECT_LE(lines, static_cast<int>(kOutsideInputMaxPerSecond)) << "one program second, one bound";
  EXPECT_GE(log.count(line + " ("), 1) << "a line after left-out ones counts them";
  EXPECT_EQ(log.count("Waiting for IP-Phone Connection(on UDP)....."), 1) << "the wait is announced once";
  EXPECT_EQ(fake.take_calls(), "tls 127.0.0.2:24810, cleanup, cleanup");
}

}  // namespace
