#pragma once
// A USB/IP server of the tests' own, written from the kernel's description of the protocol
// (Documentation/usb/usbip_protocol.rst): it exports one full-speed device with a device
// descriptor, one configuration with one vendor-specific interface without endpoints, and three
// strings, and answers the control requests of enumeration. It proves the guest's import path
// without the project's bus driver.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qemu_tests {

struct FakeDeviceIds {
  std::uint16_t vendor;
  std::uint16_t product;
  const char* manufacturer;
  const char* product_name;
  const char* serial;
  const char* busid;
};

class FakeUsbipServer {
 public:
  explicit FakeUsbipServer(FakeDeviceIds ids);
  ~FakeUsbipServer();
  FakeUsbipServer(const FakeUsbipServer&) = delete;
  FakeUsbipServer& operator=(const FakeUsbipServer&) = delete;

  std::uint16_t port() const { return port_; }  // on 127.0.0.1
  int imports() const { return imports_.load(); }
  int submits() const { return submits_.load(); }
  int set_configurations() const { return set_configurations_.load(); }
  int unknown_requests() const { return unknown_requests_.load(); }
  // Ends the current connection (the device leaves the guest).
  void disconnect();

 private:
  void serve();
  void serve_connection(int fd);
  bool serve_urbs(int fd);

  FakeDeviceIds ids_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  int disconnect_fd_ = -1;
  std::atomic<int> imports_{0};
  std::atomic<int> submits_{0};
  std::atomic<int> set_configurations_{0};
  std::atomic<int> unknown_requests_{0};
  std::thread thread_;
};

}  // namespace qemu_tests
