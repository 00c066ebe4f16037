// The owner of the other end of a TCP connection, looked up in the kernel's socket diagnostics:
// a connection of this process, one made by a process running as another user, and a socket that
// is no TCP connection.
#include "platform/net/tcp_peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket_server.h"
#include "platform/net/tcp_connect.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kBacklog = 4;

// A blocking IPv4 connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_blocking(int listener) {
  int err = 0;
  for (;;) {
    const int fd = platform::accept_peer(listener, nullptr, nullptr, &err);
    if (fd >= 0 || (err != EAGAIN && err != EWOULDBLOCK)) return fd;
    usleep(1000);
  }
}

class TcpPeerOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    listener_ = platform::tcp_listen(platform::ipv4_from_text("127.0.0.1"), 0, kBacklog, &err);
    ASSERT_GE(listener_, 0) << err;
    port_ = platform::listening_port(listener_);
  }
  void TearDown() override { platform::close_socket(listener_); }
  // Takes the connection `client` made and checks that its owner is found as this process's user;
  // closes both ends.
  void expect_served_peer_is_this_user(int client) {
    const int served = accept_blocking(listener_);
    ASSERT_GE(served, 0);
    int err = -1;
    const platform::TcpPeerOwner owner = platform::tcp_peer_owner(served, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(owner.on_this_machine);
    close(client);
    platform::close_socket(served);
    ASSERT_TRUE(owner.uid.has_value());
    EXPECT_EQ(*owner.uid, geteuid());
  }
  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_F(TcpPeerOwner, AConnectionOfThisProcessIsOwnedByItsUser) {
  const int client = connect_loopback(port_);
  ASSERT_GE(client, 0);
  expect_served_peer_is_this_user(client);
}

// An IPv6 socket reaches an IPv4 listener through the v4-mapped address ::ffff:127.0.0.1; its
// owner is found all the same.
TEST_F(TcpPeerOwner, AnIpv6SocketConnectedThroughAV4MappedAddressIsFoundToo) {
  const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port_);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  expect_served_peer_is_this_user(client);
}

TEST_F(TcpPeerOwner, AConnectionMadeAsAnotherUserIsOwnedByThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
    const int fd = connect_loopback(port_);
    if (fd < 0) _exit(3);
    char done = 0;
    // Holds the connection until the parent has looked, then ends.
    if (write(ready[1], "c", 1) != 1 || read(fd, &done, 1) < 0) _exit(4);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const int served = accept_blocking(listener_);
  ASSERT_GE(served, 0);
  int err = -1;
  const platform::TcpPeerOwner owner = platform::tcp_peer_owner(served, &err);
  platform::close_socket(served);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(owner.on_this_machine);
  ASSERT_TRUE(owner.uid.has_value());
  EXPECT_EQ(*owner.uid, kNobody);
}

TEST(TcpPeerOwnerOfOtherSockets, ASocketThatIsNoIpv4ConnectionHasNoOwnerHere) {
  int fds[2];
  ASSERT_EQ(platform::stream_socket_pair(fds), 0);
  int err = 0;
  const platform::TcpPeerOwner owner = platform::tcp_peer_owner(fds[0], &err);
  EXPECT_FALSE(owner.on_this_machine);
  EXPECT_FALSE(owner.uid.has_value());
  EXPECT_NE(err, 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
