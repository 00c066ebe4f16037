/*
 * Runs a USB/IP server on a loopback port the kernel picks, accepting one connection at a time on
 * a background thread. Each connection carries one request: a device list is answered and the
 * connection closed, while an import of the matching bus id turns the socket into a URB stream
 * that serve_urbs answers until the peer closes, an error occurs or a signal ends it. Three
 * eventfds let other threads steer it: stop_fd_ ends the thread, disconnect_fd_ ends only the
 * current connection, and report_fd_ wakes it to answer held interrupt requests with queued
 * reports. The counters are atomics so the test thread can read them while the server runs.
 */
#include "tests/qemu/fake_usbip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/qemu/fake_usbip_wire.h"

namespace qemu_tests {

using namespace usbip_wire;

FakeUsbipServer::FakeUsbipServer(FakeDeviceIds ids) : device_(ids) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port, which getsockname then reads back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake USB/IP server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // stop_fd_ stays blocking and is never read, so once written it stays readable and every later
  // poll sees it; the other two are drained in loops that rely on EFD_NONBLOCK to end.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  disconnect_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  report_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, after every descriptor it polls has been created.
  thread_ = std::thread([this] { serve(); });
}

FakeUsbipServer::~FakeUsbipServer() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) != sizeof one) {
    // The thread is then only ended by its connection closing.
  }
  // serve returns once the write above wakes its poll or the read_exact or serve_urbs poll of an
  // open connection.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(disconnect_fd_);
  ::close(report_fd_);
}

void FakeUsbipServer::queue_report(std::vector<std::uint8_t> report) {
  {
    // The report is in the deque before the eventfd write, so the server always finds it once
    // woken.
    std::lock_guard<std::mutex> lock(reports_mutex_);
    reports_.push_back(std::move(report));
  }
  std::uint64_t one = 1;
  if (::write(report_fd_, &one, sizeof one) != sizeof one) {
    // Only an overflowing counter fails, and the server is awake then anyway.
  }
}

void FakeUsbipServer::disconnect() {
  std::uint64_t one = 1;
  if (::write(disconnect_fd_, &one, sizeof one) != sizeof one) {
    // Nothing else can wake the connection; the test then sees the device stay.
  }
}

void FakeUsbipServer::serve() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    // No time-out: only a new connection or the stop signal wakes this poll.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop takes precedence over a waiting connection.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried on the next pass.
    if (fd < 0) continue;
    std::uint64_t drained;
    // Clears disconnects signalled while no connection was being served, so they cannot end this
    // one at once.
    while (::read(disconnect_fd_, &drained, sizeof drained) > 0) {
    }
    serve_connection(fd);
    ::close(fd);
  }
}

void FakeUsbipServer::serve_connection(int fd) {
  std::uint8_t head[kOpHeaderSize];
  if (!read_exact(fd, head, sizeof head, stop_fd_, disconnect_fd_)) return;
  // The op code is the big-endian 16 bits after the version.
  std::uint16_t code = static_cast<std::uint16_t>((head[2] << 8) | head[3]);

  const std::vector<std::uint8_t> device = device_.usbip_record();

  std::vector<std::uint8_t> reply(kOpHeaderSize, 0);
  put16(reply, 0, kVersion);
  // The device-list reply is the header, a count of 1, the record and its one interface; the
  // connection then closes.
  if (code == kOpReqDevlist) {
    put16(reply, 2, kOpRepDevlist);
    reply.resize(kOpHeaderSize + 4, 0);
    put32(reply, kOpHeaderSize, 1);
    reply.insert(reply.end(), device.begin(), device.end());
    const std::vector<std::uint8_t> interface = device_.usbip_interface();
    reply.insert(reply.end(), interface.begin(), interface.end());
    write_all(fd, reply);
    return;
  }
  // Any other op code closes the connection without a reply.
  if (code != kOpReqImport) return;
  std::uint8_t busid[kBusIdSize];
  if (!read_exact(fd, busid, sizeof busid, stop_fd_, disconnect_fd_)) return;
  put16(reply, 2, kOpRepImport);
  // A bus id that differs within its 32 bytes gets status 1 and no record, and the connection
  // closes.
  if (std::strncmp(reinterpret_cast<char*>(busid), device_.busid(), kBusIdSize) != 0) {
    put32(reply, 4, 1);
    write_all(fd, reply);
    return;
  }
  reply.insert(reply.end(), device.begin(), device.end());
  if (!write_all(fd, reply)) return;
  imports_++;
  serve_urbs(fd);
}

bool FakeUsbipServer::deliver_reports(int fd, std::deque<std::uint32_t>& held) {
  // Pairs the oldest held request with the oldest queued report until either runs out; reports
  // queued while no request waits stay queued.
  while (!held.empty()) {
    std::vector<std::uint8_t> report;
    {
      std::lock_guard<std::mutex> lock(reports_mutex_);
      if (reports_.empty()) return true;
      report = std::move(reports_.front());
      reports_.pop_front();
    }
    // The reply carries the held seqnum, the report size as the actual length and status 0 from
    // the zero fill, then the report bytes.
    std::vector<std::uint8_t> ret(kUrbHeaderSize, 0);
    put32(ret, kOffCommand, kRetSubmit);
    put32(ret, kOffSeqnum, held.front());
    put32(ret, kOffActual, static_cast<std::uint32_t>(report.size()));
    put32(ret, kOffRetPackets, kNotIso);
    ret.insert(ret.end(), report.begin(), report.end());
    held.pop_front();
    held_requests_ = static_cast<int>(held.size());
    if (!write_all(fd, ret)) return false;
    reports_delivered_++;
  }
  return true;
}

bool FakeUsbipServer::serve_urbs(int fd) {
  // Sequence numbers of interrupt IN requests waiting for a report.
  std::deque<std::uint32_t> held;
  // held is local, so each connection starts with none; held_requests_ mirrors its size for the
  // test thread.
  held_requests_ = 0;
  for (;;) {
    // Reports are delivered at the top of every pass, so a report queued while requests wait goes
    // out right after the report_fd_ wake-up below.
    if (!deliver_reports(fd, held)) return false;
    std::array<pollfd, 4> fds{
        {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {disconnect_fd_, POLLIN, 0}, {report_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop or a disconnect ends the connection, and serve then closes the socket.
    if (fds[1].revents || fds[2].revents) return false;
    if (fds[3].revents) {
      std::uint64_t drained;
      while (::read(report_fd_, &drained, sizeof drained) > 0) {
      }
    }
    // Without socket data the loop goes back to delivering reports.
    if (!fds[0].revents) continue;

    std::uint8_t h[kUrbHeaderSize];
    if (!read_exact(fd, h, sizeof h, stop_fd_, disconnect_fd_)) return false;
    std::uint32_t command = get32(h + kOffCommand);
    std::uint32_t seqnum = get32(h + kOffSeqnum);
    std::vector<std::uint8_t> ret(kUrbHeaderSize, 0);
    // Every reply echoes the seqnum of the command it answers.
    put32(ret, kOffSeqnum, seqnum);
    if (command == kCmdUnlink) {
      // A held request is dropped (it then gets no RET_SUBMIT); anything else was answered.
      std::uint32_t target = get32(h + kOffUnlinkSeqnum);
      std::int32_t status = 0;
      for (auto it = held.begin(); it != held.end(); ++it) {
        if (*it == target) {
          held.erase(it);
          held_requests_ = static_cast<int>(held.size());
          // Only here is -ECONNRESET returned, and the request is removed so deliver_reports never
          // answers it.
          status = kStatusUnlinked;
          unlinks_of_pending_++;
          break;
        }
      }
      put32(ret, kOffCommand, kRetUnlink);
      put32(ret, kOffStatus, static_cast<std::uint32_t>(status));
      if (!write_all(fd, ret)) return false;
      continue;
    }
    // Any command other than submit or unlink ends the connection.
    if (command != kCmdSubmit) return false;
    submits_++;
    std::uint32_t direction = get32(h + kOffDirection);
    std::uint32_t ep = get32(h + kOffEp);
    std::uint32_t length = get32(h + kOffLength);
    std::uint32_t packets = get32(h + kOffPackets);
    // Lengths above 1 MiB end the connection before a buffer of that size is made.
    if (length > kMaxTransfer) return false;
    // Only OUT transfers carry data after the header; for IN the length is how much the host
    // accepts.
    std::vector<std::uint8_t> out_data(direction == kDirOut ? length : 0);
    if (!out_data.empty() && !read_exact(fd, out_data.data(), out_data.size(), stop_fd_, disconnect_fd_)) return false;
    // Isochronous descriptors follow the data; they are read only to keep the stream aligned, then
    // discarded.
    if (packets != kNotIso && packets != 0) {
      std::vector<std::uint8_t> iso(std::size_t{packets} * kIsoDescriptorSize);
      if (!read_exact(fd, iso.data(), iso.size(), stop_fd_, disconnect_fd_)) return false;
    }
    // An interrupt IN on endpoint 1 is not answered now; its seqnum waits in held for a queued
    // report.
    if (ep == FakeHidDevice::kInterruptEndpoint && direction == kDirIn) {
      held.push_back(seqnum);
      held_requests_ = static_cast<int>(held.size());
      continue;
    }
    std::int32_t status = 0;
    std::vector<std::uint8_t> in_data;
    // Any other non-zero endpoint, including an interrupt OUT to endpoint 1, stalls and counts as
    // unknown.
    if (ep != 0) {
      status = kStatusStall;
      unknown_requests_++;
    } else {
      // The setup packet is the 8 bytes at offset 40 of the header.
      ControlAnswer answer = device_.control(h + kOffSetup);
      status = answer.status;
      in_data = std::move(answer.data);
      if (answer.set_configuration) set_configurations_++;
      if (status != 0) unknown_requests_++;
    }
    // The answer is cut to the URB's length as well as to wLength.
    if (in_data.size() > length) in_data.resize(length);
    put32(ret, kOffCommand, kRetSubmit);
    put32(ret, kOffStatus, static_cast<std::uint32_t>(status));
    // The actual length is the OUT bytes taken when accepted, otherwise the IN bytes returned,
    // which is 0 on any stall.
    put32(ret, kOffActual,
          static_cast<std::uint32_t>(direction == kDirOut && status == 0 ? out_data.size() : in_data.size()));
    put32(ret, kOffRetPackets, kNotIso);
    ret.insert(ret.end(), in_data.begin(), in_data.end());
    if (!write_all(fd, ret)) return false;
  }
}

}  // namespace qemu_tests
