// Records on the bus handle's data connection, one read each, through the link thread's read step
// (too short, too long for the request buffer, or a request that is run); the input is cut into
// records at each "NEXT". Whatever the records are, each read goes on reading, the replies go out
// as records, and only the driver closing the connection ends the reading. The request headers
// also go through their decoder: a submit's header encodes back to the same bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "common/shared_lists.h"
#include "fuzz/fuzz_support.h"
#include "platform/bus/device_io.h"
#include "softdev/device/descriptors.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/link_loop.h"
#include "softdev/usbip/usbip_records.h"
#include "tests/support/installed_device_session.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

constexpr std::string_view kRecordBoundary = "NEXT";
// Smaller than the session's buffer so that records too long for it are within the fuzzer's reach.
constexpr std::size_t kRequestBufferBytes = 2048;
// Records one input sends at most: keeps the socket's queue from filling up.
constexpr std::size_t kMaxRecords = 64;
constexpr uint32_t kVendorId = 0x1209;

int control_listen = -1;
int data_listen = -1;
std::string bus_folder;

void drain(int fd) {
  static std::vector<uint8_t> buf(kDevBufferBytes);
  while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
}

void check_header_decoder(std::span<const uint8_t> record) {
  if (record.size() < kUsbipHeaderBytes) return;
  const std::span<const uint8_t, kUsbipHeaderBytes> bytes(record.data(), kUsbipHeaderBytes);
  const UsbipRequestHeader header = decode_usbip_request_header(bytes);
  if (header.command != kUsbipCmdSubmit && header.command != kUsbipCmdSubmitAlt) return;
  const std::array<uint8_t, kUsbipHeaderBytes> again = encode_usbip_request_header(header);
  if (!std::equal(again.begin(), again.end(), bytes.begin())) __builtin_trap();
}

// The settings the code under test reads.
Settings fuzz_settings;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bus_folder = fuzz_support::use_private_machine() + "/bus";
  fuzz_support::serve_bus_folder(bus_folder, &control_listen, &data_listen);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::FreshSoftDevice device;
  // The lists the handlers hand requests to, as a session makes them.
  soft_device().create_shared_locks_and_lists();
  fuzz_settings.USB_VENDOR_ID = kVendorId;
  install_settings(&fuzz_settings);

  std::unique_ptr<platform::DeviceHandle> bus;
  if (platform::open_device(bus_folder, bus) != platform::kErrorSuccess) __builtin_trap();
  const int control = accept4(control_listen, nullptr, nullptr, SOCK_CLOEXEC);
  const int driver = accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
  if (control < 0 || driver < 0) __builtin_trap();

  static std::vector<uint8_t> request(kRequestBufferBytes);
  // The writer is made once (its buffer is large); its sink reaches this input's handle.
  static platform::DeviceHandle* current = nullptr;
  static ReplyWriter* w =
      new ReplyWriter([](std::span<const uint8_t> record) { return current->write_record(record); });
  current = bus.get();
  // This input's device and settings.
  const testing_support::InstalledDeviceSession session;

  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t records = 0; start <= all.size() && records < kMaxRecords; ++records) {
    std::size_t end = all.find(kRecordBoundary, start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view record = all.substr(start, end - start);
    start = end + kRecordBoundary.size();
    // The driver never sends an empty record: on this connection it would read as its closing.
    if (record.empty()) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    check_header_decoder(std::span<const uint8_t>(bytes, record.size()));
    if (send(driver, bytes, record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) __builtin_trap();
    if (zelto_soft_device_read(*bus, session, request, *w) != 0) __builtin_trap();
    drain(driver);
  }
  close(driver);
  if (zelto_soft_device_read(*bus, session, request, *w) != -1) __builtin_trap();
  bus.reset();
  close(control);
  return 0;
}
