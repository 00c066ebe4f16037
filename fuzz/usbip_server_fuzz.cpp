// The bus driver's USB/IP server, fed what an importer sends: handshake bytes and URB records cut
// into reads at arbitrary points, with the device (played here) answering every request the
// driver passes on. Whatever the input, nothing but well-formed submit requests reaches the
// device, and what waits for the importer stays within its bound (isochronous URBs regrouped into
// the device's slots, partly filled slots sent as time passes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "busdriver/exporter.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kHeader = 48;
constexpr std::size_t kIsoDescriptorBytes = 160;
// The device's own descriptors, as the driver asks for them at plug-in.
const Bytes kDeviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x09, 0x12, 0x55, 0x40, 0x41, 0x01, 0, 0, 0, 1};
const Bytes kConfiguration = {9, 2, 59,   0,    4,  1, 0, 0x80, 50,  //
                              9, 4, 0,    0,    0,  1, 1, 0,    0,   //
                              9, 4, 1,    1,    1,  1, 2, 0,    0,   //
                              7, 5, 0x01, 0x09, 32, 0, 1,            //
                              9, 4, 2,    1,    1,  1, 2, 0,    0,   //
                              7, 5, 0x82, 0x05, 32, 0, 1,            //
                              9, 4, 3,    0,    1,  3, 0, 0,    0};
const Bytes kInterruptEndpoint = {7, 5, 0x83, 0x03, 64, 0, 1};

uint32_t be32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void le32(Bytes& o, uint32_t v) {
  for (int s = 0; s < 32; s += 8) o.push_back(static_cast<uint8_t>(v >> s));
}

// A request the device may receive: a submit, its header's length field matching the OUT data.
void check_request(const Bytes& r) {
  if (r.size() < kHeader || be32(r, 0) != busdriver::kCmdSubmit) std::abort();
  const uint32_t direction = be32(r, 12);
  const uint32_t ep = be32(r, 16);
  const uint32_t length = be32(r, 24);
  if (direction > busdriver::kDirIn || ep > 15 || length > busdriver::kMaxTransferLength) std::abort();
  if (r.size() != kHeader + (direction == busdriver::kDirOut ? length : 0)) std::abort();
  // A control transfer's buffer is exactly its setup packet's wLength.
  if (ep == 0 && length != static_cast<uint32_t>(r[46] | r[47] << 8)) std::abort();
}

// The device's answer: its data (for IN) from the input's bytes, ten descriptors on the
// isochronous endpoints, little-endian header.
Bytes answer(const Bytes& r, uint8_t salt) {
  const uint32_t direction = be32(r, 12);
  const uint32_t ep = be32(r, 16);
  uint32_t length = be32(r, 24);
  if (ep == 0 && direction == busdriver::kDirIn) {
    const Bytes& d = r[43] == 1 ? kDeviceDescriptor : kConfiguration;
    Bytes all = d;
    if (r[43] == 2) all.insert(all.end(), kInterruptEndpoint.begin(), kInterruptEndpoint.end());
    all[2] = r[43] == 2 ? static_cast<uint8_t>(all.size()) : all[2];
    length = std::min<uint32_t>(length, static_cast<uint32_t>(all.size()));
    Bytes o;
    for (uint32_t w : {3u, be32(r, 4), 0u, direction, ep, 0u, length, 0u, 0u, 0u, 0u, 0u}) le32(o, w);
    o.insert(o.end(), all.begin(), all.begin() + length);
    return o;
  }
  const uint32_t actual = direction == busdriver::kDirIn ? (salt & 1 ? length : length / 2) : 0;
  Bytes o;
  for (uint32_t w : {3u, be32(r, 4), 0u, direction, ep, salt & 2 ? 0u : 0xFFFFFFE0u, actual, 0u, 10u, 0u, 0u, 0u}) {
    le32(o, w);
  }
  o.resize(o.size() + actual, salt);
  if (ep == 1 || ep == 2) o.resize(o.size() + kIsoDescriptorBytes, 0);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::deque<Bytes> sent;
  uint64_t now = 0;
  busdriver::Exporter exporter(
      [&sent](Bytes&& r) {
        check_request(r);
        sent.push_back(std::move(r));
        return true;
      },
      [](const std::string&) {}, [&now] { return now; });
  busdriver::PlugInRecord plug;
  plug.port = 1;
  plug.speed = 2;
  exporter.plugged(plug);
  for (int i = 0; i < 3 && !sent.empty(); ++i) {
    Bytes r = std::move(sent.front());
    sent.pop_front();
    exporter.device_record(answer(r, 1));
  }
  if (exporter.device() == nullptr) std::abort();
  exporter.importer_opened("fuzz", false);

  // Each read: one length byte, then that many bytes of the stream (a short read at the end).
  std::size_t at = 0;
  while (at < size && exporter.importer_open()) {
    const std::size_t n = std::min<std::size_t>(std::size_t{data[at]} * 4 + 1, size - at - 1);
    const uint8_t salt = data[at];
    ++at;
    if (!exporter.importer_input(std::span<const uint8_t>(data + at, n))) break;
    at += n;
    // Time passes between reads: now and then long enough for a partly filled slot to go out.
    now += salt & 0x30;
    if (!exporter.tick()) break;
    // The device answers some of what is outstanding, sometimes late.
    while (!sent.empty() && (salt & 4) == 0) {
      exporter.device_record(answer(sent.front(), salt));
      sent.pop_front();
    }
    if (exporter.importer_output().size() > busdriver::kMaxImporterBacklog) std::abort();
    // The device is never given more OUT slots than its playback ring holds.
    if (exporter.held().out_slots_at_device > busdriver::kOutSlotsAtDevice) std::abort();
    if (exporter.importer_finished() || exporter.importer_overrun()) break;
    if (salt & 8) exporter.importer_output().clear();
  }
  exporter.importer_closed();
  for (const auto& r : sent) exporter.device_record(answer(r, 0));
  return 0;
}
