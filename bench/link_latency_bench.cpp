// Request-to-reply latency of the link thread through the bus handle's real sockets: a test bus
// node sends GET_DESCRIPTOR(device) control requests one at a time and times each reply.
//
//   link_latency_bench [requests]     (default 100000)
//
// Prints the median, the 99th percentile and the extremes in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "softdev/usbip/link_events.h"
#include "softdev/usbip/session_threads.h"
#include "softdev/usbip/usb_request.h"
#include "softdev/usbip/usbip_records.h"
#include "tests/support/test_bus_node.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr long kDefaultRequests = 100000;
constexpr int kReplyWaitMs = 2000;
constexpr platform::Dword kThreadEndMs = 5000;
constexpr uint8_t kGetDescriptorIn = 0x80;
constexpr uint16_t kDeviceDescriptor = USB_DT_DEVICE << 8;
constexpr uint16_t kDeviceDescriptorLength = 18;
constexpr double kNsPerUs = 1000.0;
constexpr double kP99 = 0.99;

Bytes get_device_descriptor(uint32_t seqnum) {
  UsbipRequestHeader h;
  h.command = kUsbipCmdSubmit;
  h.seqnum = seqnum;
  h.direction = 1;
  h.ep = kEpControl;
  h.transfer_buffer_length = kDeviceDescriptorLength;
  const uint8_t setup[kUsbipSetupBytes] = {kGetDescriptorIn, USB_REQ_GET_DESCRIPTOR, low_byte(kDeviceDescriptor),
                                           high_byte(kDeviceDescriptor), 0, 0, low_byte(kDeviceDescriptorLength),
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

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::max(1L, std::atol(argv[1])) : kDefaultRequests;
  LOG_LEVEL.store(ZELTO_DBG_ANY);  // no log line in the measured path

  // The session holds the events while its link thread runs.
  using platform::ResetMode;
  const platform::Event shutdown = platform::create_event(kSoftdevShutdownEventName, ResetMode::Auto, false);
  const platform::Event held[] = {platform::create_event(kPbCompleteEventName, ResetMode::Auto, false),
                                  platform::create_event(kCpCompleteEventName, ResetMode::Auto, false),
                                  platform::create_event(kIntCompleteEventName, ResetMode::Auto, false)};
  testing_support::TestBusNode node;
  std::unique_ptr<platform::DeviceHandle> bus = node.open();
  if (!shutdown || !bus) {
    std::fprintf(stderr, "cannot set up the bus node\n");
    return 1;
  }
  platform::DeviceHandle* handle = bus.get();
  platform::WorkerHandle link = platform::start_worker("link", [handle] { zelto_th_link_soft_device(handle); });

  std::vector<int64_t> ns;
  ns.reserve(static_cast<std::size_t>(requests));
  int status = 0;
  for (long i = 0; i < requests; ++i) {
    const uint32_t seq = static_cast<uint32_t>(i + 1);
    const Bytes request = get_device_descriptor(seq);
    const auto t0 = Clock::now();
    if (!node.send_record(request)) {
      std::fprintf(stderr, "request %u could not be sent\n", seq);
      status = 1;
      break;
    }
    const std::optional<Bytes> reply = node.receive_reply(kReplyWaitMs);
    const auto t1 = Clock::now();
    if (!reply || reply_seqnum(*reply) != seq) {
      std::fprintf(stderr, "request %u: no reply within %d ms (does the request dispatch answer?)\n", seq, kReplyWaitMs);
      status = 2;
      break;
    }
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }

  shutdown->set();
  link->wait_done(kThreadEndMs);
  link->close(kThreadEndMs);
  if (ns.empty()) return status != 0 ? status : 1;

  std::sort(ns.begin(), ns.end());
  const std::size_t n = ns.size();
  const std::size_t p99 = std::min(n - 1, static_cast<std::size_t>(kP99 * static_cast<double>(n)));
  std::printf("link_latency_bench: %zu GET_DESCRIPTOR(device) requests through the bus sockets\n", n);
  std::printf("  median %.1f us   p99 %.1f us   min %.1f us   max %.1f us\n", us(ns[n / 2]), us(ns[p99]), us(ns.front()),
              us(ns.back()));
  return status;
}
