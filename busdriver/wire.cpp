/*
 * Encodes and decodes the bus driver's byte layouts through get32 and put32, which read or write
 * one 32-bit word in either byte order. URB headers and isochronous descriptors take the order as
 * a parameter, so the same code serves the big-endian importer side and the little-endian device
 * replies, while the operation replies are always written big-endian.
 */
#include "busdriver/wire.h"

#include <algorithm>

namespace busdriver {

namespace {

constexpr int kBitsPerByte = 8;
constexpr std::size_t kWord = 4;
constexpr std::size_t kHeaderWords = 10;
constexpr std::size_t kIsoWords = 4;

// Reads the four bytes in stream order for Big and in reverse for Little: bytes 01 02 03 04 give
// 0x01020304 or 0x04030201. The caller must supply at + 4 readable bytes.
uint32_t get32(std::span<const uint8_t> b, std::size_t at, ByteOrder order) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < kWord; ++i) {
    const std::size_t k = order == ByteOrder::Big ? i : kWord - 1 - i;
    v = (v << kBitsPerByte) | b[at + k];
  }
  return v;
}

// Emits the most significant byte first for Big and the least first for Little, so it undoes get32
// in the same order.
void put32(std::vector<uint8_t>& out, uint32_t v, ByteOrder order) {
  for (std::size_t i = 0; i < kWord; ++i) {
    const std::size_t shift = order == ByteOrder::Big ? kWord - 1 - i : i;
    out.push_back(static_cast<uint8_t>(v >> (kBitsPerByte * shift)));
  }
}

// Writes exactly `field` bytes: at most field - 1 of the text, then zero padding. A 40-character
// bus id in a 32-byte field keeps 31 characters and one zero.
void put_text(std::vector<uint8_t>& out, const std::string& text, std::size_t field) {
  const std::size_t n = std::min(text.size(), field - 1);  // always zero-terminated
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), field - n, 0);
}

void put_op_header(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
  put_be16(out, kUsbipVersion);
  put_be16(out, code);
  put_be32(out, status);
}

}  // namespace

uint16_t get_be16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>((b[at] << kBitsPerByte) | b[at + 1]);
}
uint32_t get_be32(std::span<const uint8_t> b, std::size_t at) { return get32(b, at, ByteOrder::Big); }
uint16_t get_le16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << kBitsPerByte));
}
void put_be16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> kBitsPerByte));
  out.push_back(static_cast<uint8_t>(v));
}
void put_be32(std::vector<uint8_t>& out, uint32_t v) { put32(out, v, ByteOrder::Big); }

UrbHeader decode_urb_header(std::span<const uint8_t> b, ByteOrder order) {
  UrbHeader h;
  uint32_t* words[kHeaderWords] = {&h.command, &h.seqnum, &h.devid,       &h.direction,         &h.ep,
                                   &h.word5,   &h.word6,  &h.start_frame, &h.number_of_packets, &h.word9};
  // The ten words take bytes 0 to 39 and the setup bytes 40 to 47, the 48 bytes the span must
  // hold.
  for (std::size_t i = 0; i < kHeaderWords; ++i) *words[i] = get32(b, i * kWord, order);
  // The setup bytes are copied unchanged whatever the order, since they are a byte array rather
  // than a word.
  std::copy_n(b.begin() + kHeaderWords * kWord, kSetupSize, h.setup);
  return h;
}

void encode_urb_header(const UrbHeader& h, ByteOrder order, std::vector<uint8_t>& out) {
  const uint32_t words[kHeaderWords] = {h.command, h.seqnum, h.devid,       h.direction,         h.ep,
                                        h.word5,   h.word6,  h.start_frame, h.number_of_packets, h.word9};
  for (uint32_t w : words) put32(out, w, order);
  out.insert(out.end(), h.setup, h.setup + kSetupSize);
}

IsoPacket decode_iso_packet(std::span<const uint8_t> b, ByteOrder order) {
  IsoPacket p;
  uint32_t* words[kIsoWords] = {&p.offset, &p.length, &p.actual_length, &p.status};
  for (std::size_t i = 0; i < kIsoWords; ++i) *words[i] = get32(b, i * kWord, order);
  return p;
}

void encode_iso_packet(const IsoPacket& p, ByteOrder order, std::vector<uint8_t>& out) {
  for (uint32_t w : {p.offset, p.length, p.actual_length, p.status}) put32(out, w, order);
}

// 256 path bytes, 32 bus-id bytes, three 4-byte words, three 2-byte words and six single bytes add
// up to the 312-byte record.
void encode_device_record(const ExportedDevice& d, std::vector<uint8_t>& out) {
  put_text(out, d.path, kDevicePathSize);
  put_text(out, d.busid, kBusIdSize);
  put_be32(out, d.busnum);
  put_be32(out, d.devnum);
  put_be32(out, d.speed);
  put_be16(out, d.vendor);
  put_be16(out, d.product);
  put_be16(out, d.bcd_device);
  for (uint8_t b : {d.cls, d.subclass, d.protocol, d.configuration_value, d.configurations,
                    static_cast<uint8_t>(d.interfaces.size())}) {
    out.push_back(b);
  }
}

std::vector<uint8_t> encode_devlist_reply(std::span<const ExportedDevice> devices) {
  std::vector<uint8_t> out;
  put_op_header(out, kOpRepDevlist, kOpStatusOk);
  put_be32(out, static_cast<uint32_t>(devices.size()));
  for (const auto& d : devices) {
    encode_device_record(d, out);
    for (const auto& i : d.interfaces) {
      // Each interface record is its three class bytes plus one zero pad byte, giving the 4-byte
      // layout.
      for (uint8_t b : {i.cls, i.subclass, i.protocol, uint8_t{0}}) out.push_back(b);
    }
  }
  return out;
}

std::vector<uint8_t> encode_import_reply(const ExportedDevice* device) {
  std::vector<uint8_t> out;
  put_op_header(out, kOpRepImport, device != nullptr ? kOpStatusOk : kOpStatusError);
  // On failure the reply is only the 8-byte operation header carrying the error status.
  if (device != nullptr) encode_device_record(*device, out);
  return out;
}

}  // namespace busdriver
