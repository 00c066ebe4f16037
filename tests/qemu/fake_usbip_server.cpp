#include "tests/qemu/fake_usbip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qemu_tests {
namespace {

// USB/IP messages (every field big-endian).
constexpr std::uint16_t kVersion = 0x0111;
constexpr std::uint16_t kOpReqDevlist = 0x8005;
constexpr std::uint16_t kOpRepDevlist = 0x0005;
constexpr std::uint16_t kOpReqImport = 0x8003;
constexpr std::uint16_t kOpRepImport = 0x0003;
constexpr std::size_t kOpHeaderSize = 8;
constexpr std::size_t kBusIdSize = 32;
constexpr std::size_t kPathSize = 256;
constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;
constexpr std::size_t kUrbHeaderSize = 48;
constexpr std::size_t kIsoDescriptorSize = 16;
constexpr std::uint32_t kDirOut = 0;
constexpr std::uint32_t kNotIso = 0xffffffff;
constexpr std::uint32_t kMaxTransfer = 1 << 20;
constexpr std::int32_t kStatusStall = -EPIPE;
// Offsets in CMD_SUBMIT / CMD_UNLINK.
constexpr std::size_t kOffCommand = 0, kOffSeqnum = 4, kOffDirection = 12, kOffEp = 16;
constexpr std::size_t kOffLength = 24, kOffPackets = 32, kOffSetup = 40, kOffUnlinkSeqnum = 20;
constexpr std::size_t kOffStatus = 20, kOffActual = 24, kOffRetPackets = 32;

// The exported device.
constexpr std::uint32_t kBusnum = 1;
constexpr std::uint32_t kDevnum = 2;
constexpr std::uint32_t kSpeedFull = 2;
constexpr std::uint16_t kBcdDevice = 0x0100;
constexpr std::uint8_t kHidClass = 3;
constexpr std::uint32_t kHidEndpoint = 1;  // interrupt IN, address 0x81
constexpr std::uint8_t kHidEndpointAddress = 0x81;
constexpr std::uint8_t kInterruptTransfer = 3;
constexpr std::uint8_t kReportSize = 8;
constexpr std::uint8_t kPollIntervalMs = 10;
constexpr std::uint32_t kDirIn = 1;
constexpr std::int32_t kStatusUnlinked = -ECONNRESET;
// A vendor-defined page with one 8-byte input report and no report id: hid-generic gives it a
// hidraw node and no input device.
const std::vector<std::uint8_t> kReportDescriptor{
    0x06, 0x00, 0xff,  // usage page (vendor 0xff00)
    0x09, 0x01,        // usage 1
    0xa1, 0x01,        // collection (application)
    0x15, 0x00,        // logical minimum 0
    0x26, 0xff, 0x00,  // logical maximum 255
    0x75, 0x08,        // report size 8
    0x95, kReportSize, // report count
    0x09, 0x01,        // usage 1
    0x81, 0x02,        // input (data, variable, absolute)
    0xc0,              // end collection
};
constexpr std::uint8_t kConfigurationValue = 1;
constexpr std::uint8_t kMaxPacket0 = 64;
// Standard requests and descriptor types.
constexpr std::uint8_t kGetStatus = 0, kGetDescriptor = 6, kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9, kSetInterface = 11;
constexpr std::uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescInterface = 4;
constexpr std::uint8_t kDescEndpoint = 5, kDescHid = 0x21, kDescReport = 0x22;
constexpr std::uint8_t kRequestIn = 0x80, kRequestInInterface = 0x81;
constexpr std::uint8_t kClassOutInterface = 0x21, kHidSetIdle = 0x0a;
constexpr std::uint16_t kBcdHid = 0x0111;
constexpr std::uint16_t kLangEnglishUs = 0x0409;
enum StringIndex : std::uint8_t { kStrManufacturer = 1, kStrProduct = 2, kStrSerial = 3 };

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool write_all(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false at end of stream or when one of `wake` fds is signalled.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, int wake_a, int wake_b) {
  while (size > 0) {
    std::array<pollfd, 3> fds{{{fd, POLLIN, 0}, {wake_a, POLLIN, 0}, {wake_b, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents || fds[2].revents) return false;
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> string_descriptor(const char* text) {
  std::vector<std::uint8_t> d{0, kDescString};
  for (const char* c = text; *c; ++c) {
    d.push_back(static_cast<std::uint8_t>(*c));
    d.push_back(0);
  }
  d[0] = static_cast<std::uint8_t>(d.size());
  return d;
}

}  // namespace

FakeUsbipServer::FakeUsbipServer(FakeDeviceIds ids) : ids_(ids) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake USB/IP server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  disconnect_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  report_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

FakeUsbipServer::~FakeUsbipServer() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) != sizeof one) {
    // The thread is then only ended by its connection closing.
  }
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(disconnect_fd_);
  ::close(report_fd_);
}

void FakeUsbipServer::queue_report(std::vector<std::uint8_t> report) {
  {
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
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::uint64_t drained;
    while (::read(disconnect_fd_, &drained, sizeof drained) > 0) {
    }
    serve_connection(fd);
    ::close(fd);
  }
}

void FakeUsbipServer::serve_connection(int fd) {
  std::uint8_t head[kOpHeaderSize];
  if (!read_exact(fd, head, sizeof head, stop_fd_, disconnect_fd_)) return;
  std::uint16_t code = static_cast<std::uint16_t>((head[2] << 8) | head[3]);

  // The device as OP_REP_DEVLIST and OP_REP_IMPORT describe it (path to bNumInterfaces).
  std::vector<std::uint8_t> device(kPathSize + kBusIdSize + 24, 0);
  std::snprintf(reinterpret_cast<char*>(device.data()), kPathSize, "/sys/devices/fake/%s", ids_.busid);
  std::snprintf(reinterpret_cast<char*>(device.data() + kPathSize), kBusIdSize, "%s", ids_.busid);
  std::size_t at = kPathSize + kBusIdSize;
  put32(device, at, kBusnum);
  put32(device, at + 4, kDevnum);
  put32(device, at + 8, kSpeedFull);
  put16(device, at + 12, ids_.vendor);
  put16(device, at + 14, ids_.product);
  put16(device, at + 16, kBcdDevice);
  device[at + 18] = 0;  // class, subclass, protocol: per interface
  device[at + 21] = kConfigurationValue;
  device[at + 22] = 1;  // bNumConfigurations
  device[at + 23] = 1;  // bNumInterfaces

  std::vector<std::uint8_t> reply(kOpHeaderSize, 0);
  put16(reply, 0, kVersion);
  if (code == kOpReqDevlist) {
    put16(reply, 2, kOpRepDevlist);
    reply.resize(kOpHeaderSize + 4, 0);
    put32(reply, kOpHeaderSize, 1);
    reply.insert(reply.end(), device.begin(), device.end());
    reply.insert(reply.end(), {kHidClass, 0, 0, 0});
    write_all(fd, reply);
    return;
  }
  if (code != kOpReqImport) return;
  std::uint8_t busid[kBusIdSize];
  if (!read_exact(fd, busid, sizeof busid, stop_fd_, disconnect_fd_)) return;
  put16(reply, 2, kOpRepImport);
  if (std::strncmp(reinterpret_cast<char*>(busid), ids_.busid, kBusIdSize) != 0) {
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
  while (!held.empty()) {
    std::vector<std::uint8_t> report;
    {
      std::lock_guard<std::mutex> lock(reports_mutex_);
      if (reports_.empty()) return true;
      report = std::move(reports_.front());
      reports_.pop_front();
    }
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
  const std::vector<std::uint8_t> device_desc{
      18, kDescDevice, 0x00, 0x02, 0, 0, 0, kMaxPacket0,
      static_cast<std::uint8_t>(ids_.vendor), static_cast<std::uint8_t>(ids_.vendor >> 8),
      static_cast<std::uint8_t>(ids_.product), static_cast<std::uint8_t>(ids_.product >> 8),
      static_cast<std::uint8_t>(kBcdDevice), static_cast<std::uint8_t>(kBcdDevice >> 8),
      kStrManufacturer, kStrProduct, kStrSerial, 1};
  const auto report_size = static_cast<std::uint8_t>(kReportDescriptor.size());
  const std::vector<std::uint8_t> hid_desc{
      9, kDescHid, static_cast<std::uint8_t>(kBcdHid), static_cast<std::uint8_t>(kBcdHid >> 8),
      0, 1, kDescReport, report_size, 0};
  std::vector<std::uint8_t> config_desc{
      9, kDescConfig, 0, 0, 1, kConfigurationValue, 0, 0x80, 50,
      9, kDescInterface, 0, 0, 1, kHidClass, 0, 0, 0};
  config_desc.insert(config_desc.end(), hid_desc.begin(), hid_desc.end());
  config_desc.insert(config_desc.end(), {7, kDescEndpoint, kHidEndpointAddress, kInterruptTransfer,
                                         kReportSize, 0, kPollIntervalMs});
  config_desc[2] = static_cast<std::uint8_t>(config_desc.size());

  // Sequence numbers of interrupt IN requests waiting for a report.
  std::deque<std::uint32_t> held;
  held_requests_ = 0;
  for (;;) {
    if (!deliver_reports(fd, held)) return false;
    std::array<pollfd, 4> fds{{{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {disconnect_fd_, POLLIN, 0},
                               {report_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents || fds[2].revents) return false;
    if (fds[3].revents) {
      std::uint64_t drained;
      while (::read(report_fd_, &drained, sizeof drained) > 0) {
      }
    }
    if (!fds[0].revents) continue;

    std::uint8_t h[kUrbHeaderSize];
    if (!read_exact(fd, h, sizeof h, stop_fd_, disconnect_fd_)) return false;
    std::uint32_t command = get32(h + kOffCommand);
    std::uint32_t seqnum = get32(h + kOffSeqnum);
    std::vector<std::uint8_t> ret(kUrbHeaderSize, 0);
    put32(ret, kOffSeqnum, seqnum);
    if (command == kCmdUnlink) {
      // A held request is dropped (it then gets no RET_SUBMIT); anything else was answered.
      std::uint32_t target = get32(h + kOffUnlinkSeqnum);
      std::int32_t status = 0;
      for (auto it = held.begin(); it != held.end(); ++it) {
        if (*it == target) {
          held.erase(it);
          held_requests_ = static_cast<int>(held.size());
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
    if (command != kCmdSubmit) return false;
    submits_++;
    std::uint32_t direction = get32(h + kOffDirection);
    std::uint32_t ep = get32(h + kOffEp);
    std::uint32_t length = get32(h + kOffLength);
    std::uint32_t packets = get32(h + kOffPackets);
    if (length > kMaxTransfer) return false;
    std::vector<std::uint8_t> out_data(direction == kDirOut ? length : 0);
    if (!out_data.empty() && !read_exact(fd, out_data.data(), out_data.size(), stop_fd_, disconnect_fd_)) return false;
    if (packets != kNotIso && packets != 0) {
      std::vector<std::uint8_t> iso(std::size_t{packets} * kIsoDescriptorSize);
      if (!read_exact(fd, iso.data(), iso.size(), stop_fd_, disconnect_fd_)) return false;
    }
    if (ep == kHidEndpoint && direction == kDirIn) {
      held.push_back(seqnum);
      held_requests_ = static_cast<int>(held.size());
      continue;
    }
    const std::uint8_t* setup = h + kOffSetup;
    std::uint8_t request_type = setup[0], request = setup[1];
    std::uint8_t value_low = setup[2], value_high = setup[3];
    std::uint16_t w_length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));

    std::int32_t status = 0;
    std::vector<std::uint8_t> in_data;
    if (ep != 0) {
      status = kStatusStall;
      unknown_requests_++;
    } else if (request_type == kRequestIn && request == kGetDescriptor) {
      if (value_high == kDescDevice) {
        in_data = device_desc;
      } else if (value_high == kDescConfig) {
        in_data = config_desc;
      } else if (value_high == kDescString && value_low == 0) {
        in_data = {4, kDescString, static_cast<std::uint8_t>(kLangEnglishUs),
                   static_cast<std::uint8_t>(kLangEnglishUs >> 8)};
      } else if (value_high == kDescString && value_low == kStrManufacturer) {
        in_data = string_descriptor(ids_.manufacturer);
      } else if (value_high == kDescString && value_low == kStrProduct) {
        in_data = string_descriptor(ids_.product_name);
      } else if (value_high == kDescString && value_low == kStrSerial) {
        in_data = string_descriptor(ids_.serial);
      } else {
        status = kStatusStall;
        unknown_requests_++;
      }
    } else if (request_type == kRequestInInterface && request == kGetDescriptor &&
               value_high == kDescReport) {
      in_data = kReportDescriptor;
    } else if (request_type == kRequestInInterface && request == kGetDescriptor &&
               value_high == kDescHid) {
      in_data = hid_desc;
    } else if (request_type == kRequestIn && request == kGetStatus) {
      in_data = {0, 0};
    } else if (request_type == kRequestIn && request == kGetConfiguration) {
      in_data = {kConfigurationValue};
    } else if (request_type == 0 && request == kSetConfiguration) {
      set_configurations_++;
    } else if ((request_type == 1 && request == kSetInterface) ||
               (request_type == kClassOutInterface && request == kHidSetIdle)) {
    } else {
      status = kStatusStall;
      unknown_requests_++;
    }
    if (in_data.size() > w_length) in_data.resize(w_length);
    if (in_data.size() > length) in_data.resize(length);
    put32(ret, kOffCommand, kRetSubmit);
    put32(ret, kOffStatus, static_cast<std::uint32_t>(status));
    put32(ret, kOffActual, static_cast<std::uint32_t>(direction == kDirOut && status == 0 ? out_data.size() : in_data.size()));
    put32(ret, kOffRetPackets, kNotIso);
    ret.insert(ret.end(), in_data.begin(), in_data.end());
    if (!write_all(fd, ret)) return false;
  }
}

}  // namespace qemu_tests
