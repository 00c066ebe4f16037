#pragma once
// The device the fake USB/IP server exports: one full-speed HID device (one interface, a
// vendor-defined 8-byte input report on an interrupt IN endpoint) with three strings. It describes
// itself for the device list and the import, and answers the control requests of enumeration and
// of usbhid.
#include <cstdint>
#include <vector>

namespace qemu_tests {

struct FakeDeviceIds {
  std::uint16_t vendor;
  std::uint16_t product;
  const char* manufacturer;
  const char* product_name;
  const char* serial;
  const char* busid;
};

// What the device answers on its default pipe.
struct ControlAnswer {
  std::int32_t status = 0;  // a stall for a request the device does not know
  std::vector<std::uint8_t> data;
  bool set_configuration = false;
};

class FakeHidDevice {
 public:
  // The interrupt IN endpoint's number (address 0x81).
  static constexpr std::uint32_t kInterruptEndpoint = 1;

  explicit FakeHidDevice(FakeDeviceIds ids);

  const char* busid() const { return ids_.busid; }
  // The device as OP_REP_DEVLIST and OP_REP_IMPORT describe it (path to bNumInterfaces).
  std::vector<std::uint8_t> usbip_record() const;
  // Its interface as OP_REP_DEVLIST lists it after the record.
  std::vector<std::uint8_t> usbip_interface() const;
  // The answer to a control request's 8-byte setup packet, at most wLength bytes of data.
  ControlAnswer control(const std::uint8_t* setup) const;

 private:
  FakeDeviceIds ids_;
  std::vector<std::uint8_t> device_desc_;
  std::vector<std::uint8_t> hid_desc_;
  std::vector<std::uint8_t> config_desc_;
};

}  // namespace qemu_tests
