/*
 * Encodes and decodes the big-endian integers of USB/IP headers and moves whole buffers over a
 * socket, giving up when the peer closes, an error other than EINTR occurs, or a wake eventfd
 * fires.
 */
#include "tests/qemu/fake_usbip_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace qemu_tests::usbip_wire {

// put32 of 0x01020304 writes 01 02 03 04 from at; the caller must size out to hold the bytes.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size, int wake_a, int wake_b) {
  while (size > 0) {
    std::array<pollfd, 3> fds{{{fd, POLLIN, 0}, {wake_a, POLLIN, 0}, {wake_b, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A wake fd takes precedence over pending data.
    if (fds[1].revents || fds[2].revents) return false;
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qemu_tests::usbip_wire
