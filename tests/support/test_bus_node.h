#pragma once
// A bus driver inside a test: a node folder with listening "control" and "data" endpoints, as the
// bus driver serves them (platform/bus/device_io.h). open() gives the device handle that the code
// under test uses and keeps the driver's end of both connections; the test then sends request
// records and reads the replies on the driver's side.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/device_io.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class TestBusNode {
 public:
  using Bytes = std::vector<uint8_t>;

  TestBusNode();
  ~TestBusNode();
  TestBusNode(const TestBusNode&) = delete;
  TestBusNode& operator=(const TestBusNode&) = delete;

  const std::string& path() const { return dir_.path(); }

  // Opens the node with platform::open_device and accepts both connections; null on failure.
  std::unique_ptr<platform::DeviceHandle> open();

  // Sends one record on the data connection; false when it could not be sent whole.
  bool send_record(const Bytes& record);
  // The next reply record, waiting at most `timeout_ms` real milliseconds; nullopt when none came.
  std::optional<Bytes> receive_reply(int timeout_ms);
  // Whether a reply is waiting right now (does not take it).
  bool reply_waiting();
  // Stops sending: the device's reads then end as with a driver that went away, while replies can
  // still be received.
  void stop_sending();

  // Raises the data connection's send buffer so that records up to `bytes` fit in one message.
  void allow_records_of(std::size_t bytes);

 private:
  TempDir dir_;
  int control_listener_ = -1;
  int data_listener_ = -1;
  int control_ = -1;
  int data_ = -1;
  Bytes rx_;  // one receive buffer for every reply
};

}  // namespace testing_support
