/*
 * Carries device handles over two Unix sequenced-packet connections. open_device connects the
 * control endpoint and then the data endpoint, closing the first if the second fails, and hands
 * both to a DeviceHandle that closes them when it is destroyed. control sends one message, a code
 * word followed by the input, and reads back one message whose leading word is the status.
 * read_record and write_record move one record per message on the data connection. Socket errors
 * become system errors: a dropped connection gives kErrorDeviceNotConnected and a refused connect
 * gives kErrorFileNotFound.
 */
#include "platform/bus/device_io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os/fault.h"
#include "platform/os/paths.h"
#include "platform/os/user_groups.h"

namespace platform {

namespace {

constexpr std::string_view kControlEndpoint = "control";
constexpr std::string_view kDataEndpoint = "data";
constexpr std::string_view kOpenFault = "device_io:open";
constexpr std::string_view kControlFault = "device_io:control";
// Both the control code and the answer's status are one little-endian 32-bit word.
constexpr size_t kWordSize = 4;
constexpr int kBitsPerByte = 8;

// For example, 0x00000102 is written as the bytes 02 01 00 00 on any host.
void put_le32(uint8_t* p, Dword value) {
  for (size_t i = 0; i < kWordSize; ++i) p[i] = static_cast<uint8_t>(value >> (kBitsPerByte * i));
}

Dword get_le32(const uint8_t* p) {
  Dword value = 0;
  for (size_t i = 0; i < kWordSize; ++i) value |= static_cast<Dword>(p[i]) << (kBitsPerByte * i);
  return value;
}

// A connection the driver has dropped is a device that is gone, whatever errno says.
Dword error_of_io(int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return kErrorDeviceNotConnected;
  return error_from_errno(err);
}

// Connects one endpoint; returns the descriptor or -1 with errno set.
int connect_endpoint(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating zero. A path as long as sun_path is refused
  // rather than cut, so it can never reach a different node.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Sequenced packets keep message boundaries, so each send is exactly one control call or one
  // record for the driver.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close, which may overwrite it, because callers read errno to choose
    // the system error.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Nobody is listening on a socket file that exists: the node is there but not served.
Dword error_of_connect(int err) { return err == ECONNREFUSED ? kErrorFileNotFound : error_from_errno(err); }

ssize_t send_message(int fd, std::span<const iovec> parts) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts.data());
  msg.msg_iovlen = parts.size();
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a send to a driver that has closed fail with EPIPE instead of raising
    // SIGPIPE; error_of_io then reports it as a device that is gone.
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Receives one message; *truncated tells whether it was longer than the parts.
ssize_t receive_message(int fd, std::span<iovec> parts, bool* truncated) {
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = parts.size();
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  *truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
  return n;
}

}  // namespace

DeviceHandle::DeviceHandle(int control_fd, int data_fd)
    : control_fd_(control_fd), data_fd_(data_fd), data_waitable_(data_fd) {}

DeviceHandle::~DeviceHandle() {
  ::close(data_fd_);
  ::close(control_fd_);
}

Dword DeviceHandle::control(Dword code, std::span<const uint8_t> input, std::span<uint8_t> output, Dword& returned) {
  returned = 0;
  if (take_fault(kControlFault)) return kErrorGenFailure;
  // The lock is held across both the send and the receive, so each answer pairs with its own
  // request when several threads share a handle.
  std::lock_guard<std::mutex> guard(control_lock_);

  uint8_t code_bytes[kWordSize];
  put_le32(code_bytes, code);
  // Even with empty input, the call is sent as a 4-byte message holding only the code.
  const iovec request[] = {{code_bytes, kWordSize}, {const_cast<uint8_t*>(input.data()), input.size()}};
  if (send_message(control_fd_, request) < 0) return error_of_io(errno);

  uint8_t status_bytes[kWordSize];
  // The first 4 bytes land in the status and the rest go into output. The tail of a longer answer
  // is lost, and truncation is not reported here.
  iovec answer[] = {{status_bytes, kWordSize}, {output.data(), output.size()}};
  bool truncated = false;
  const ssize_t n = receive_message(control_fd_, answer, &truncated);
  if (n < 0) return error_of_io(errno);
  // A zero-length receive is the end of the stream: the driver has closed the connection.
  if (n == 0) return kErrorDeviceNotConnected;
  // A message shorter than one word cannot carry a status.
  if (static_cast<size_t>(n) < kWordSize) return kErrorGenFailure;
  const Dword status = get_le32(status_bytes);
  // A failing status is passed on as is, and returned stays 0 even if output bytes arrived.
  if (status != kErrorSuccess) return status;
  // For example, a 14-byte answer with status 0 gives returned = 10.
  returned = static_cast<Dword>(static_cast<size_t>(n) - kWordSize);
  return kErrorSuccess;
}

Dword DeviceHandle::read_record(std::span<uint8_t> buffer, Dword& returned) {
  returned = 0;
  iovec part[] = {{buffer.data(), buffer.size()}};
  bool truncated = false;
  const ssize_t n = receive_message(data_fd_, part, &truncated);
  if (n < 0) return error_of_io(errno);
  // A sequenced-packet socket reads an end of stream as an empty message; the driver never
  // sends an empty record.
  if (n == 0) return kErrorDeviceNotConnected;
  returned = static_cast<Dword>(n);
  // A record that did not fit still gives its first buffer.size() bytes in returned.
  return truncated ? kErrorMoreData : kErrorSuccess;
}

Dword DeviceHandle::write_record(std::span<const uint8_t> record) {
  const iovec part[] = {{const_cast<uint8_t*>(record.data()), record.size()}};
  if (send_message(data_fd_, part) < 0) return error_of_io(errno);
  return kErrorSuccess;
}

Dword open_device(std::string_view interface_path, std::unique_ptr<DeviceHandle>& out) {
  // Emptied first, so that every failure path below leaves out empty.
  out.reset();
  if (take_fault(kOpenFault)) return kErrorAccessDenied;
  const std::string base(interface_path);
  const int control_fd = connect_endpoint(base + "/" + std::string(kControlEndpoint));
  if (control_fd < 0) return error_of_connect(errno);
  const int data_fd = connect_endpoint(base + "/" + std::string(kDataEndpoint));
  if (data_fd < 0) {
    const int err = errno;
    ::close(control_fd);
    return error_of_connect(err);
  }
  // new is used because the constructor is private and only open_device is its friend.
  out.reset(new DeviceHandle(control_fd, data_fd));
  return kErrorSuccess;
}

std::string device_access_refusal(std::string_view interface_path) {
  // An empty path asks about the nodes folder itself rather than about one node's endpoint.
  if (interface_path.empty()) return group_refusal(paths::device_nodes_dir());
  return group_refusal(std::string(interface_path) + "/" + std::string(kControlEndpoint));
}

Dword device_io_control(DeviceHandle& handle, Dword code, std::span<const uint8_t> input, std::span<uint8_t> output,
                        Dword& returned) {
  return handle.control(code, input, output, returned);
}

}  // namespace platform
