#pragma once
// A USB/IP importer of the tests' own, written from the protocol as the Linux kernel documents it
// (Documentation/usb/usbip_protocol.rst): every field big-endian on one TCP byte stream. It shares
// no code with the bus driver, so that a fault on one side is not mirrored on the other.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct UsbipInterface {
  uint8_t cls = 0, subclass = 0, protocol = 0;
};

struct UsbipDevice {
  std::string path;
  std::string busid;
  uint32_t busnum = 0, devnum = 0, speed = 0;
  uint16_t vendor = 0, product = 0, bcd_device = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0, configuration_value = 0, configurations = 0, interface_count = 0;
  std::vector<UsbipInterface> interfaces;  // only in the device list
};

struct UsbipIsoPacket {
  uint32_t offset = 0, length = 0, actual_length = 0, status = 0;
};

struct UsbipReply {
  uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  int32_t status = 0;
  uint32_t actual_length = 0, start_frame = 0, number_of_packets = 0, error_count = 0;
  std::vector<uint8_t> data;
  std::vector<UsbipIsoPacket> packets;
};

class UsbipClient {
 public:
  UsbipClient() = default;
  ~UsbipClient();
  UsbipClient(const UsbipClient&) = delete;
  UsbipClient& operator=(const UsbipClient&) = delete;

  // `source`: the local address to connect from (empty: the system's choice).
  bool connect(const std::string& address = "127.0.0.1", uint16_t port = 3240, const std::string& source = "");
  void close();
  // Takes over a connected stream socket on which the device is already imported (the end a host
  // controller is handed), in place of a connection of its own.
  void adopt(int fd);

  // OP_REQ_DEVLIST on this (fresh) connection; nullopt when the answer is malformed.
  std::optional<std::vector<UsbipDevice>> list();
  // OP_REQ_IMPORT: the answer's status (0 ok) and, on success, the device.
  std::optional<uint32_t> import(const std::string& busid, UsbipDevice* device = nullptr);

  // USBIP_CMD_SUBMIT. For an isochronous URB `iso_lengths` gives each packet's length (packets
  // lie back to back in the buffer); otherwise number_of_packets is sent as `non_iso_packets`.
  uint32_t submit(uint32_t ep, uint32_t direction, uint32_t buffer_length, const std::vector<uint8_t>& out_data,
                  const uint8_t setup[8] = nullptr, const std::vector<uint32_t>& iso_lengths = {},
                  uint32_t non_iso_packets = 0);
  uint32_t unlink(uint32_t seqnum);
  // The next RET_SUBMIT or RET_UNLINK. For a RET_SUBMIT the caller says whether it answers an
  // isochronous URB (the record then carries packet descriptors), looked up by seqnum.
  std::optional<UsbipReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether a reply has begun to arrive (or the connection ended), waiting at most `limit`.
  bool reply_waiting(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // A control transfer on endpoint 0 and its reply.
  std::optional<UsbipReply> control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                    uint16_t length, const std::vector<uint8_t>& out_data = {});

  bool send_raw(const std::vector<uint8_t>& bytes);
  // Between cork() and uncork() what submit, unlink and send_raw send is gathered and goes out in
  // one piece at uncork(), as a host that queues many requests at once sends them.
  void cork() { corked_ = true; }
  bool uncork();
  // Whether the server closed the connection within the limit (reading and discarding bytes).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));
  uint32_t next_seqnum() const { return seqnum_; }
  // The connection's own port, as the server names its peer; 0 when not connected.
  uint16_t local_port() const;

 private:
  bool read_exact(void* buf, std::size_t len, std::chrono::milliseconds limit);

  int fd_ = -1;
  uint32_t seqnum_ = 1;
  std::vector<uint32_t> in_seqnums_;
  std::vector<std::pair<uint32_t, std::size_t>> iso_counts_;  // seqnum, packets
  bool corked_ = false;
  std::vector<uint8_t> corked_bytes_;
};

}  // namespace testing_support
