#pragma once
// A USB/IP server of the tests' own, written from the kernel's description of the protocol
// (Documentation/usb/usbip_protocol.rst): it exports one full-speed HID device (one interface,
// a vendor-defined 8-byte input report on an interrupt IN endpoint) with three strings, answers
// the control requests of enumeration and of usbhid, holds interrupt IN requests until the test
// queues a report, and answers unlinks. It proves the guest's import path without the project's
// bus driver.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/qemu/fake_hid_device.h"

namespace qemu_tests {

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
  int reports_delivered() const { return reports_delivered_.load(); }
  // Unlinks of an interrupt request the server still held (answered -ECONNRESET).
  int unlinks_of_pending() const { return unlinks_of_pending_.load(); }
  // Interrupt IN requests the server holds for want of a report.
  int held_requests() const { return held_requests_.load(); }
  // Queues an input report for the next interrupt IN request.
  void queue_report(std::vector<std::uint8_t> report);
  // Ends the current connection (the device leaves the guest).
  void disconnect();

 private:
  void serve();
  void serve_connection(int fd);
  bool serve_urbs(int fd);
  // Answers held interrupt IN requests with queued reports.
  bool deliver_reports(int fd, std::deque<std::uint32_t>& held);

  FakeHidDevice device_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  int disconnect_fd_ = -1;
  int report_fd_ = -1;  // wakes the server when a report is queued
  std::mutex reports_mutex_;
  std::deque<std::vector<std::uint8_t>> reports_;  // guarded by reports_mutex_
  std::atomic<int> imports_{0};
  std::atomic<int> submits_{0};
  std::atomic<int> set_configurations_{0};
  std::atomic<int> unknown_requests_{0};
  std::atomic<int> reports_delivered_{0};
  std::atomic<int> unlinks_of_pending_{0};
  std::atomic<int> held_requests_{0};
  std::thread thread_;
};

}  // namespace qemu_tests
