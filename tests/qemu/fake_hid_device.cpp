/*
 * Builds the descriptors of one HID device once, in the constructor, and answers from them.
 * usbip_record and usbip_interface give the bytes a USB/IP server sends for the device list and
 * the import, and control maps an 8-byte setup packet to descriptor data, an empty success or a
 * stall. Only the ids, the three strings and the bus id come from FakeDeviceIds; the rest of every
 * descriptor is fixed. Every method is const, so one instance can answer any number of connections
 * in turn.
 */
#include "tests/qemu/fake_hid_device.h"

#include <cstdio>

#include "tests/qemu/fake_usbip_wire.h"

namespace qemu_tests {

using namespace usbip_wire;

namespace {

constexpr std::uint32_t kBusnum = 1;
constexpr std::uint32_t kDevnum = 2;
constexpr std::uint32_t kSpeedFull = 2;
constexpr std::uint16_t kBcdDevice = 0x0100;
constexpr std::uint8_t kHidClass = 3;
constexpr std::uint8_t kHidEndpointAddress = 0x81;
constexpr std::uint8_t kInterruptTransfer = 3;
constexpr std::uint8_t kReportSize = 8;
constexpr std::uint8_t kPollIntervalMs = 10;
// A vendor-defined page with one 8-byte input report and no report id: hid-generic gives it a
// hidraw node and no input device.
const std::vector<std::uint8_t> kReportDescriptor{
    0x06, 0x00,        0xff,  // usage page (vendor 0xff00)
    0x09, 0x01,               // usage 1
    0xa1, 0x01,               // collection (application)
    0x15, 0x00,               // logical minimum 0
    0x26, 0xff,        0x00,  // logical maximum 255
    0x75, 0x08,               // report size 8
    0x95, kReportSize,        // report count
    0x09, 0x01,               // usage 1
    0x81, 0x02,               // input (data, variable, absolute)
    0xc0,                     // end collection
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

// Builds a UTF-16LE string descriptor by widening each byte of text with a zero high byte, then
// writes the total length into byte 0, so "ab" gives {6, 3, 'a', 0, 'b', 0}.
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

// Multi-byte fields go in low byte first, as USB descriptors carry them, so a vendor of 0x1234 is
// stored as 0x34, 0x12; the string indexes 1 to 3 are the ones control answers.
FakeHidDevice::FakeHidDevice(FakeDeviceIds ids) : ids_(ids) {
  device_desc_ = {18,
                  kDescDevice,
                  0x00,
                  0x02,
                  0,
                  0,
                  0,
                  kMaxPacket0,
                  static_cast<std::uint8_t>(ids_.vendor),
                  static_cast<std::uint8_t>(ids_.vendor >> 8),
                  static_cast<std::uint8_t>(ids_.product),
                  static_cast<std::uint8_t>(ids_.product >> 8),
                  static_cast<std::uint8_t>(kBcdDevice),
                  static_cast<std::uint8_t>(kBcdDevice >> 8),
                  kStrManufacturer,
                  kStrProduct,
                  kStrSerial,
                  1};
  // The report descriptor's length goes into the HID descriptor as one byte, followed by a zero
  // high byte.
  const auto report_size = static_cast<std::uint8_t>(kReportDescriptor.size());
  hid_desc_ = {9,
               kDescHid,
               static_cast<std::uint8_t>(kBcdHid),
               static_cast<std::uint8_t>(kBcdHid >> 8),
               0,
               1,
               kDescReport,
               report_size,
               0};
  // The configuration header and the single interface, with the header's total length left zero
  // until every part is appended.
  config_desc_ = {9, kDescConfig,    0, 0, 1, kConfigurationValue, 0, 0x80, 50,
                  9, kDescInterface, 0, 0, 1, kHidClass,           0, 0,    0};
  config_desc_.insert(config_desc_.end(), hid_desc_.begin(), hid_desc_.end());
  config_desc_.insert(config_desc_.end(),
                      {7, kDescEndpoint, kHidEndpointAddress, kInterruptTransfer, kReportSize, 0, kPollIntervalMs});
  // Patches the total length once everything is in place: 9 + 9 + 9 + 7 = 34 bytes, so the high
  // byte at index 3 stays zero.
  config_desc_[2] = static_cast<std::uint8_t>(config_desc_.size());
}

std::vector<std::uint8_t> FakeHidDevice::usbip_record() const {
  // 312 bytes in all: the 256-byte path, the 32-byte bus id and 24 bytes of numbers; the zero fill
  // also supplies the string terminators and the subclass and protocol bytes.
  std::vector<std::uint8_t> device(kPathSize + kBusIdSize + 24, 0);
  // snprintf cuts the path and the bus id to their fields and always ends them with a NUL.
  std::snprintf(reinterpret_cast<char*>(device.data()), kPathSize, "/sys/devices/fake/%s", ids_.busid);
  std::snprintf(reinterpret_cast<char*>(device.data() + kPathSize), kBusIdSize, "%s", ids_.busid);
  std::size_t at = kPathSize + kBusIdSize;
  // These numbers go in big-endian through put32 and put16, unlike the little-endian descriptors.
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
  return device;
}

// The class, then a zero subclass, a zero protocol and a fourth zero byte.
std::vector<std::uint8_t> FakeHidDevice::usbip_interface() const { return {kHidClass, 0, 0, 0}; }

ControlAnswer FakeHidDevice::control(const std::uint8_t* setup) const {
  std::uint8_t request_type = setup[0], request = setup[1];
  std::uint8_t value_low = setup[2], value_high = setup[3];
  // wLength is little-endian inside the setup packet, unlike the big-endian USB/IP header around
  // it.
  std::uint16_t w_length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));

  ControlAnswer answer;
  std::int32_t& status = answer.status;
  std::vector<std::uint8_t>& in_data = answer.data;
  // Request types are matched exactly, so the same request with another recipient or type falls
  // through to a stall.
  if (request_type == kRequestIn && request == kGetDescriptor) {
    if (value_high == kDescDevice) {
      in_data = device_desc_;
    } else if (value_high == kDescConfig) {
      in_data = config_desc_;
    } else if (value_high == kDescString && value_low == 0) {
      // String index 0 returns the language list, which holds one language id.
      in_data = {4, kDescString, static_cast<std::uint8_t>(kLangEnglishUs),
                 static_cast<std::uint8_t>(kLangEnglishUs >> 8)};
    } else if (value_high == kDescString && value_low == kStrManufacturer) {
      in_data = string_descriptor(ids_.manufacturer);
    } else if (value_high == kDescString && value_low == kStrProduct) {
      in_data = string_descriptor(ids_.product_name);
    } else if (value_high == kDescString && value_low == kStrSerial) {
      in_data = string_descriptor(ids_.serial);
    } else {
      // An unknown descriptor type or string index stalls.
      status = kStatusStall;
    }
  } else if (request_type == kRequestInInterface && request == kGetDescriptor && value_high == kDescReport) {
    in_data = kReportDescriptor;
  } else if (request_type == kRequestInInterface && request == kGetDescriptor && value_high == kDescHid) {
    in_data = hid_desc_;
  } else if (request_type == kRequestIn && request == kGetStatus) {
    in_data = {0, 0};
  } else if (request_type == kRequestIn && request == kGetConfiguration) {
    in_data = {kConfigurationValue};
  } else if (request_type == 0 && request == kSetConfiguration) {
    // Answered with status 0 and no data; the flag only lets the server count it.
    answer.set_configuration = true;
  } else if ((request_type == 1 && request == kSetInterface) ||
             (request_type == kClassOutInterface && request == kHidSetIdle)) {
  } else {
    // The empty branch above accepts SET_INTERFACE and HID SET_IDLE with status 0 and no data; any
    // other request stalls.
    status = kStatusStall;
  }
  // Cuts the answer to the host's wLength: asking for the configuration with wLength 9 returns
  // only the header, whose total-length field then shows the full 34 bytes.
  if (in_data.size() > w_length) in_data.resize(w_length);
  return answer;
}

}  // namespace qemu_tests
