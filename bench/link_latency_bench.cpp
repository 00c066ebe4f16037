// Request-to-reply latency of the link thread through the bus handle's real sockets, beside the
// floor of that work in the same run: a test bus node sends GET_DESCRIPTOR(device) control
// requests one at a time and times each reply, and a bare echo thread that only polls one
// SOCK_SEQPACKET socket, receives the request and sends a reply of the same size is timed the
// same way. The two alternate in blocks so that both see the same load on a shared machine.
//
//   link_latency_bench [requests]     (default 100000 of each)
//
// Prints the median, the 99th percentile and the extremes of both in microseconds, and the link
// thread's ratio to the echo at the median and at the 99th percentile beside their targets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "softdev/device_events.h"
#include "softdev/usbip/session_threads.h"
#include "softdev/usbip/usb_request.h"
#include "softdev/usbip/usbip_records.h"
#include "tests/support/test_bus_node.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr long kDefaultRequests = 100000;
// The measured requests of each kind are split into this many alternating blocks.
constexpr long kBlocks = 20;
constexpr int kReplyWaitMs = 2000;
constexpr platform::Dword kThreadEndMs = 5000;
constexpr uint8_t kGetDescriptorIn = 0x80;
constexpr uint16_t kDeviceDescriptor = USB_DT_DEVICE << 8;
constexpr uint16_t kDeviceDescriptorLength = 18;
// The device's reply: a reply header and the descriptor.
constexpr std::size_t kReplyBytes = kUsbipHeaderBytes + kDeviceDescriptorLength;
// Larger than any record either side sends.
constexpr std::size_t kReceiveBytes = 4096;
constexpr double kNsPerUs = 1000.0;
constexpr double kP50 = 0.5;
constexpr double kP99 = 0.99;
constexpr double kTargetP50Ratio = 1.15;
constexpr double kTargetP99Ratio = 2.0;

Bytes get_device_descriptor(uint32_t seqnum) {
  UsbipRequestHeader h;
  h.command = kUsbipCmdSubmit;
  h.seqnum = seqnum;
  h.direction = 1;
  h.ep = kEpControl;
  h.transfer_buffer_length = kDeviceDescriptorLength;
  const uint8_t setup[kUsbipSetupBytes] = {kGetDescriptorIn,
                                           USB_REQ_GET_DESCRIPTOR,
                                           low_byte(kDeviceDescriptor),
                                           high_byte(kDeviceDescriptor),
                                           0,
                                           0,
                                           low_byte(kDeviceDescriptorLength),
                                           high_byte(kDeviceDescriptorLength)};
  std::copy(std::begin(setup), std::end(setup), h.setup);
  const auto wire = encode_usbip_request_header(h);
  return Bytes(wire.begin(), wire.end());
}

uint32_t reply_seqnum(const Bytes& r) {
  if (r.size() < kUsbipHeaderBytes) return 0;
  return decode_usbip_reply_header(std::span<const uint8_t, kUsbipHeaderBytes>(r.data(), kUsbipHeaderBytes)).seqnum;
}

double us(int64_t ns) { return static_cast<double>(ns) / kNsPerUs; }

int64_t elapsed_ns(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

// The least a thread must do to answer a request on the bus socket: wait for it, take it, send
// the reply. The client side does what the test bus node does for the link thread (send, poll,
// receive into a fresh record), so the two differ only in the answering thread.
class BareEcho {
 public:
  BareEcho() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    client_ = fds[0];
    server_ = fds[1];
    echo_ = std::thread([this] { serve(); });
  }
  ~BareEcho() {
    if (client_ >= 0) ::shutdown(client_, SHUT_WR);  // the echo's receive returns 0 and it ends
    if (echo_.joinable()) echo_.join();
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
  }
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;

  bool ready() const { return client_ >= 0; }

  // One request and its reply; the round trip in ns, or -1.
  int64_t round_trip(const Bytes& request) {
    const auto t0 = Clock::now();
    ssize_t n;
    do {
      n = ::send(client_, request.data(), request.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(request.size())) return -1;
    pollfd p{client_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kReplyWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    do {
      n = ::recv(client_, rx_.data(), rx_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    const Bytes reply(rx_.begin(), rx_.begin() + n);
    const auto t1 = Clock::now();
    return reply.size() == kReplyBytes ? elapsed_ns(t0, t1) : -1;
  }

 private:
  void serve() {
    std::vector<uint8_t> in(kReceiveBytes);
    const std::vector<uint8_t> reply(kReplyBytes);
    for (;;) {
      pollfd p{server_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const ssize_t n = ::recv(server_, in.data(), in.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (::send(server_, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  int client_ = -1;
  int server_ = -1;
  std::vector<uint8_t> rx_ = std::vector<uint8_t>(kReceiveBytes);
  std::thread echo_;
};

struct Percentiles {
  std::size_t n = 0;
  int64_t p50 = 0;
  int64_t p99 = 0;
  int64_t min = 0;
  int64_t max = 0;
};

Percentiles percentiles(std::vector<int64_t> ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.n = ns.size();
  const auto at = [&](double q) {
    return ns[std::min(p.n - 1, static_cast<std::size_t>(q * static_cast<double>(p.n)))];
  };
  p.p50 = at(kP50);
  p.p99 = at(kP99);
  p.min = ns.front();
  p.max = ns.back();
  return p;
}

void print_line(const char* label, const Percentiles& p) {
  std::printf("  %-22s median %7.1f us   p99 %7.1f us   min %6.1f us   max %8.1f us   (%zu)\n", label, us(p.p50),
              us(p.p99), us(p.min), us(p.max), p.n);
}

double ratio(int64_t a, int64_t b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::max(1L, std::atol(argv[1])) : kDefaultRequests;
  logger().LOG_LEVEL.store(ZELTO_DBG_ANY);  // no log line in the measured path

  // The events the session hands its link thread.
  using platform::ResetMode;
  DeviceEvents events;
  events.pb_complete = platform::create_event(ResetMode::Auto, false);
  events.cp_complete = platform::create_event(ResetMode::Auto, false);
  events.int_complete = platform::create_event(ResetMode::Auto, false);
  testing_support::TestBusNode node;
  std::unique_ptr<platform::DeviceHandle> bus = node.open();
  BareEcho echo;
  if (!events.pb_complete || !events.cp_complete || !events.int_complete || !bus || !echo.ready()) {
    std::fprintf(stderr, "cannot set up the bus node or the echo\n");
    return 1;
  }
  platform::DeviceHandle* handle = bus.get();
  const Run run{program(), settings()};
  DeviceSessionState state;
  zelto::media::MediaStreams streams;
  zelto::media::MediaStreamsControl media{streams};
  const DeviceSession session{soft_device(), state, events, phone_link(), media, run, shell_events()};
  platform::WorkerHandle link =
      platform::start_worker("link", [handle, &session] { zelto_th_link_soft_device(handle, session); });

  std::vector<int64_t> link_ns;
  std::vector<int64_t> echo_ns;
  link_ns.reserve(static_cast<std::size_t>(requests));
  echo_ns.reserve(static_cast<std::size_t>(requests));
  const long block = std::max(1L, requests / kBlocks);
  int status = 0;
  uint32_t seq = 0;
  for (long done = 0; done < requests && status == 0; done += block) {
    const long count = std::min(block, requests - done);
    for (long i = 0; i < count; ++i) {
      const int64_t ns = echo.round_trip(get_device_descriptor(++seq));
      if (ns < 0) {
        std::fprintf(stderr, "the bare echo did not answer request %u\n", seq);
        status = 3;
        break;
      }
      echo_ns.push_back(ns);
    }
    for (long i = 0; i < count && status == 0; ++i) {
      const Bytes request = get_device_descriptor(++seq);
      const auto t0 = Clock::now();
      if (!node.send_record(request)) {
        std::fprintf(stderr, "request %u could not be sent\n", seq);
        status = 1;
        break;
      }
      const std::optional<Bytes> reply = node.receive_reply(kReplyWaitMs);
      const auto t1 = Clock::now();
      if (!reply || reply_seqnum(*reply) != seq) {
        std::fprintf(stderr, "request %u: no reply within %d ms (does the request dispatch answer?)\n", seq,
                     kReplyWaitMs);
        status = 2;
        break;
      }
      link_ns.push_back(elapsed_ns(t0, t1));
    }
  }

  link->request_stop();
  link->wait_done(kThreadEndMs);
  link->close(kThreadEndMs);
  if (link_ns.empty() || echo_ns.empty()) return status != 0 ? status : 1;

  const Percentiles l = percentiles(std::move(link_ns));
  const Percentiles e = percentiles(std::move(echo_ns));
  std::printf(
      "link_latency_bench: GET_DESCRIPTOR(device) requests through the bus sockets, in %ld alternating blocks\n",
      kBlocks);
  print_line("link thread", l);
  print_line("bare seqpacket echo", e);
  std::printf("  link / echo            median %.2fx (target <= %.2fx)   p99 %.2fx (target <= %.2fx)\n",
              ratio(l.p50, e.p50), kTargetP50Ratio, ratio(l.p99, e.p99), kTargetP99Ratio);
  return status;
}
