#pragma once
// Byte layouts on both sides of the bus driver.
//
// Towards the importer (standard USB/IP, every field big-endian, a byte stream):
//   OP_REQ_DEVLIST / OP_REP_DEVLIST and OP_REQ_IMPORT / OP_REP_IMPORT (u16 version, u16 code,
//   u32 status, then the body), the 312-byte device record, the 4-byte interface record;
//   then 48-byte URB headers: CMD_SUBMIT (+ OUT data + isochronous descriptors), RET_SUBMIT
//   (+ IN data + isochronous descriptors), CMD_UNLINK and RET_UNLINK.
// Towards the device (the bus node's data connection, one record per message):
//   requests are the same 48-byte submit header big-endian followed by the OUT data; replies come
//   back with every 32-bit header field little-endian and, for isochronous endpoints, exactly ten
//   little-endian packet descriptors behind the data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace busdriver {

inline constexpr uint16_t kUsbipVersion = 0x0111;
inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpRepDevlist = 0x0005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;
inline constexpr uint32_t kOpStatusOk = 0;
inline constexpr uint32_t kOpStatusError = 1;
inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kDevicePathSize = 256;
inline constexpr std::size_t kOpReqImportSize = kOpHeaderSize + kBusIdSize;
inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kInterfaceRecordSize = 4;

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;
inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;
inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::size_t kSetupSize = 8;
inline constexpr std::size_t kIsoDescriptorSize = 16;
// Every isochronous reply of the device carries this many descriptors.
inline constexpr uint32_t kDeviceIsoDescriptors = 10;

// Errors as Linux numbers them (URB status is a negative errno).
inline constexpr int32_t kStatusConnReset = -104;  // -ECONNRESET: the URB was unlinked
inline constexpr int32_t kStatusProtocol = -71;    // -EPROTO: the device's reply was unusable

// The ten 32-bit words of a URB header (their meaning depends on the command) and the setup bytes.
struct UrbHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  uint32_t word5 = 0;  // transfer_flags | status | unlink_seqnum
  uint32_t word6 = 0;  // transfer_buffer_length | actual_length
  uint32_t start_frame = 0;
  uint32_t number_of_packets = 0;
  uint32_t word9 = 0;  // interval | error_count
  uint8_t setup[kSetupSize] = {};
};

enum class ByteOrder { Big, Little };
// `bytes` holds at least kUrbHeaderSize bytes.
UrbHeader decode_urb_header(std::span<const uint8_t> bytes, ByteOrder order);
void encode_urb_header(const UrbHeader& h, ByteOrder order, std::vector<uint8_t>& out);

struct IsoPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actual_length = 0;
  uint32_t status = 0;
};
IsoPacket decode_iso_packet(std::span<const uint8_t> bytes, ByteOrder order);
void encode_iso_packet(const IsoPacket& p, ByteOrder order, std::vector<uint8_t>& out);

uint16_t get_be16(std::span<const uint8_t> b, std::size_t at);
uint32_t get_be32(std::span<const uint8_t> b, std::size_t at);
uint16_t get_le16(std::span<const uint8_t> b, std::size_t at);
void put_be16(std::vector<uint8_t>& out, uint16_t v);
void put_be32(std::vector<uint8_t>& out, uint32_t v);

// What the device list and the import reply say about one device.
struct ExportedInterface {
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
};
struct ExportedDevice {
  std::string path;
  std::string busid;
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcd_device = 0;
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  uint8_t configuration_value = 0;
  uint8_t configurations = 0;
  std::vector<ExportedInterface> interfaces;
};
// The 312-byte device record.
void encode_device_record(const ExportedDevice& d, std::vector<uint8_t>& out);
// OP_REP_DEVLIST for the devices given (each with its interface records).
std::vector<uint8_t> encode_devlist_reply(std::span<const ExportedDevice> devices);
// OP_REP_IMPORT: the device record on success, the bare header on failure.
std::vector<uint8_t> encode_import_reply(const ExportedDevice* device);

}  // namespace busdriver
