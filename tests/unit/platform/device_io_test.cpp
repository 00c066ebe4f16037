/*
 * Tests DeviceHandle against a driver played by the test itself: a temporary node folder with
 * "control" and "data" SOCK_SEQPACKET listeners. open_device connects once to each endpoint, and
 * the fixture accepts those two connections. device_io_control sends one message: a 4-byte
 * little-endian code followed by the input. It reads back one answer: a 4-byte little-endian
 * status followed by output. Records on the data connection keep their message boundaries, and
 * handle->data() is a waitable for incoming records. Injected faults make open and control fail
 * before any byte moves, and the descriptor count checks that nothing leaks.
 */
#include "platform/bus/device_io.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/fault.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts entries in /proc/self/fd, skipping "." and "..". Comparing the count before and after a
// test shows leaked descriptors.
int open_fd_count() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count - 1;  // the folder's own descriptor
}

int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most size-1 bytes are copied, so sun_path stays NUL-terminated even for
  // long paths.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // SOCK_SEQPACKET keeps each send as one message, which the record tests depend on.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // Connections that open_device makes wait in this backlog until accept_handle takes them.
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero time-out makes this a check of the current state that never blocks.
  return poll(&p, 1, 0) > 0;
}

Bytes receive(int fd) {
  Bytes buf(4096);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  // An error or end of stream gives an empty vector. So Bytes{} stands for "the other side
  // closed".
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

void send_bytes(int fd, const Bytes& bytes) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A driver in the test: the node folder with its two endpoints. After an open, accept() takes the
// handle's two connections (they wait in the backlog until then).
class TinyDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    control_listener_ = listen_at(node_ + "/control");
    data_listener_ = listen_at(node_ + "/data");
  }
  void TearDown() override {
    // Faults left unconsumed by a test must not reach the next one.
    clear_faults();
    // Descriptors set to -1 were already closed by the test and are skipped.
    for (int fd : {control_, data_, control_listener_, data_listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  void accept_handle() {
    // Control is accepted before data; the test relies on open_device having connected to both
    // before it returns.
    control_ = accept4(control_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    data_ = accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(control_, 0);
    ASSERT_GE(data_, 0);
  }
  std::unique_ptr<DeviceHandle> open_and_accept() {
    std::unique_ptr<DeviceHandle> h;
    EXPECT_EQ(open_device(node_, h), kErrorSuccess);
    accept_handle();
    return h;
  }

  testing_support::TempDir dir_;
  // dir_ is declared before node_, so the folder exists before its path is copied.
  std::string node_ = dir_.path();
  int control_listener_ = -1;
  int data_listener_ = -1;
  int control_ = -1;
  int data_ = -1;
};

// How the driver answers one control message; an empty answer closes the connection instead.
struct AnswerCase {
  const char* name;
  Bytes answer;
  size_t out_size;
  Dword result;
  Bytes out;  // what the caller gets (returned == out.size())
};

TEST_F(TinyDriver, ControlSendsCodeAndInputAsOneMessageAndTakesOneAnswer) {
  // Each answer is a status and then output. "output cut" sends 6 output bytes into a 4-byte
  // buffer, so only 1,2,3,4 arrive. "driver error" has status 87, and its output bytes are not
  // returned. The status {0x04,0x01,0,0} reads as 0x104. Two bytes are too short to be a status,
  // so the result is kErrorGenFailure.
  const AnswerCase cases[] = {
      {"output", {0, 0, 0, 0, 'a', 'b', 'c'}, 8, kErrorSuccess, {'a', 'b', 'c'}},
      {"no output", {0, 0, 0, 0}, 0, kErrorSuccess, {}},
      {"output cut to the buffer", {0, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 4, kErrorSuccess, {1, 2, 3, 4}},
      {"driver error", {87, 0, 0, 0, 9, 9}, 8, 87, {}},
      {"status is little-endian", {0x04, 0x01, 0, 0}, 8, 0x104, {}},
      {"answer shorter than a status", {0, 0}, 8, kErrorGenFailure, {}},
      {"driver closes", {}, 8, kErrorDeviceNotConnected, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = open_and_accept();
    ASSERT_TRUE(handle);
    Bytes request;
    std::thread driver([&] {
      request = receive(control_);
      if (c.answer.empty()) {
        close(control_);
        control_ = -1;
      } else {
        send_bytes(control_, c.answer);
      }
    });
    const Bytes input = {0xAA, 0xBB, 0xCC};
    // The 0xEE filler makes bytes the call did not write differ from the expected ones.
    Bytes out(c.out_size, 0xEE);
    // 99 makes sure every outcome, including a failure, writes returned.
    Dword returned = 99;
    const Dword result = device_io_control(*handle, 0x2A400C, input, out, returned);
    // The join finishes the driver's writes to request and control_ before they are read.
    driver.join();
    // The code 0x2A400C goes out as its little-endian bytes 0C 40 2A 00, followed directly by the
    // input.
    EXPECT_EQ(request, (Bytes{0x0C, 0x40, 0x2A, 0x00, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(returned, c.out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.out.size())), c.out);
    handle.reset();
    // Each case closes its handle and accepted ends, so the next open_and_accept gets fresh
    // connections.
    for (int* fd : {&control_, &data_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
}

TEST_F(TinyDriver, RecordsTravelOneMessageEach) {
  auto handle = open_and_accept();
  ASSERT_TRUE(handle);

  // Device to driver: message boundaries kept.
  EXPECT_EQ(handle->write_record(Bytes{1, 2, 3}), kErrorSuccess);
  EXPECT_EQ(handle->write_record(Bytes(300, 7)), kErrorSuccess);
  // Each receive takes exactly one record, so the 3-byte and 300-byte writes arrive apart.
  EXPECT_EQ(receive(data_), (Bytes{1, 2, 3}));
  EXPECT_EQ(receive(data_), Bytes(300, 7));

  // Driver to device: the waitable is signalled exactly while a record waits.
  EXPECT_EQ(wait_one(handle->data(), 0), kWaitTimeout);
  send_bytes(data_, Bytes{10, 11, 12, 13});
  send_bytes(data_, Bytes{20});
  EXPECT_EQ(wait_one(handle->data(), 0), kWaitObject0);
  Bytes buf(16);
  Dword returned = 0;
  EXPECT_EQ(handle->read_record(buf, returned), kErrorSuccess);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + returned), (Bytes{10, 11, 12, 13}));
  EXPECT_EQ(wait_one(handle->data(), 0), kWaitObject0);
  EXPECT_EQ(handle->read_record(buf, returned), kErrorSuccess);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + returned), (Bytes{20}));
  EXPECT_EQ(wait_one(handle->data(), 0), kWaitTimeout);

  // A record longer than the buffer is cut, reported, and does not spill into the next read.
  send_bytes(data_, Bytes{1, 2, 3, 4, 5, 6});
  send_bytes(data_, Bytes{42});
  Bytes small(4);
  // The overlong record fills the buffer, reports kErrorMoreData, and its last two bytes are
  // dropped; the next read returns 42.
  EXPECT_EQ(handle->read_record(small, returned), kErrorMoreData);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(small, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(handle->read_record(buf, returned), kErrorSuccess);
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(buf[0], 42);
}

TEST_F(TinyDriver, DriverGoneSignalsTheWaitableAndFailsReadsAndWrites) {
  auto handle = open_and_accept();
  ASSERT_TRUE(handle);
  close(data_);
  data_ = -1;
  // Closing the driver's data end makes the waitable signalled, because end of stream polls
  // readable.
  EXPECT_EQ(wait_one(handle->data(), 0), kWaitObject0);
  Bytes buf(16);
  Dword returned = 5;
  EXPECT_EQ(handle->read_record(buf, returned), kErrorDeviceNotConnected);
  // returned starts at 5 and is reset to 0 on failure.
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(handle->write_record(Bytes{1}), kErrorDeviceNotConnected);
}

TEST_F(TinyDriver, ClosingTheHandleDisconnectsBothEndpoints) {
  const int before = open_fd_count();
  auto handle = open_and_accept();
  handle.reset();
  EXPECT_EQ(receive(control_), Bytes{});  // end of stream
  EXPECT_EQ(receive(data_), Bytes{});
  // The handle's two descriptors are gone. Only the two ends accepted by the test remain above the
  // starting count.
  EXPECT_EQ(open_fd_count(), before + 2);  // only the test's accepted ends are left
}

TEST_F(TinyDriver, FailedOpensLeaveNothingOpen) {
  std::unique_ptr<DeviceHandle> handle;
  const int before = open_fd_count();

  // A node folder that does not exist maps to kErrorFileNotFound.
  EXPECT_EQ(open_device(dir_ / "no-such-node", handle), kErrorFileNotFound);
  EXPECT_FALSE(handle);

  // Control served, data endpoint missing: the control connection made is dropped again.
  testing_support::TempDir half;
  // half serves only "control", so open_device connects there and then fails on "data".
  const int half_listener = listen_at(half / "control");
  EXPECT_NE(open_device(half.path(), handle), kErrorSuccess);
  EXPECT_FALSE(handle);
  // The connection left in the backlog is the one open_device made. Reading end of stream from it
  // shows that open_device closed it again.
  const int dropped = accept4(half_listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(dropped, 0);
  EXPECT_EQ(receive(dropped), Bytes{});
  close(dropped);

  // Endpoint files left behind by a driver that is gone.
  close(half_listener);
  // The socket file is still there, but nothing listens on it, so connecting fails and is reported
  // as file not found.
  EXPECT_EQ(open_device(half.path(), handle), kErrorFileNotFound);

  inject_fault("device_io:open");
  // The fault makes open fail as access denied before any connection is made.
  EXPECT_EQ(open_device(node_, handle), kErrorAccessDenied);
  EXPECT_FALSE(handle);
  EXPECT_FALSE(readable_now(control_listener_));  // nothing was connected

  // None of the failed opens leaves a descriptor behind.
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(TinyDriver, InjectedControlFaultSendsNothing) {
  auto handle = open_and_accept();
  ASSERT_TRUE(handle);
  inject_fault("device_io:control");
  Bytes out(8);
  Dword returned = 7;
  // The fault fails the call with kErrorGenFailure, and returned is zeroed from 7.
  EXPECT_EQ(device_io_control(*handle, 0x2A4000, Bytes{1}, out, returned), kErrorGenFailure);
  EXPECT_EQ(returned, 0u);
  // Nothing reached the driver, so its control end has nothing to read.
  EXPECT_FALSE(readable_now(control_));
}

}  // namespace
}  // namespace platform
