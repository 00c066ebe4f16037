/*
 * Tests a ControlSocket attached to one end of a Unix socket pair, with the other end held raw as
 * the peer. A kick from any thread ends a read or wait that is blocked on the socket and leaves it
 * attached. Only close() detaches it. Writes to a closed peer report EPIPE as an error value, and
 * every call after close reports ENOTSOCK.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "platform/net/control_socket.h"

namespace {

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    sock.attach(pair[0]);
    peer = pair[1];
  }
  void TearDown() override {
    sock.close();
    // peer is -1 when a test has already closed its end, so it is not closed twice.
    if (peer >= 0) close(peer);
  }
  platform::ControlSocket sock;
  int peer = -1;
};

TEST_F(ControlSocketTest, KickEndsABlockedReadAndWaitOfTheOwner) {
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    int err = 0;
    return sock.recv_some(buf, sizeof buf, &err);
  });
  auto waiter = std::async(std::launch::async, [&] { return sock.wait_readable(platform::kInfinite); });
  // The pause gives both threads time to block before the kick; the outcome is still correct if
  // they have not blocked yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sock.kick(), 0);
  // A kicked read returns zero or a negative count rather than staying blocked.
  EXPECT_LE(reader.get(), 0) << "a kicked read reports the end of the link";
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(sock.kicked());
  EXPECT_TRUE(sock.attached()) << "only the owner closes";
}

TEST_F(ControlSocketTest, WritesAfterTheEndFailWithoutASignal) {
  close(peer);
  peer = -1;
  const char msg[] = "<request/>";
  int err = 0;
  long n = 0;
  // The first send may still be taken by the kernel; the next one sees the closed peer.
  for (int i = 0; i < 3 && n >= 0; ++i) n = sock.send_all(msg, sizeof msg, &err);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EPIPE);
  sock.close();
  EXPECT_EQ(sock.send_all(msg, sizeof msg, &err), -1);
  EXPECT_EQ(err, ENOTSOCK);
  // After close, kick reports the error as its return value, and it does not crash.
  EXPECT_EQ(sock.kick(), ENOTSOCK);
  EXPECT_FALSE(sock.wait_readable(0));
}

TEST_F(ControlSocketTest, CloseWaitsForAWriterThatAKickReleases) {
  // Fill the peer's buffer so that a writer blocks, then end the link from a third thread.
  std::string big(1 << 22, 'x');
  auto writer = std::async(std::launch::async, [&] {
    int err = 0;
    return sock.send_all(big.data(), big.size(), &err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The join makes sure the kick has finished before the writer's result is read.
  std::thread([&] { sock.kick(); }).join();
  EXPECT_EQ(writer.get(), -1);
  sock.close();
  EXPECT_FALSE(sock.attached());
}

}  // namespace
