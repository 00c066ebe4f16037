#pragma once
// A USB speakerphone as the host's tests play it: descriptors composed here from USB 2.0
// chapter 9, USB Audio Class 1.0 and HID 1.11 (not taken from Norvex), answering control requests
// over USB/IP records the way the device side must: IN data cut to wLength, status replies for
// SET_CONFIGURATION / SET_INTERFACE / SET_IDLE, a stall (-32) for anything else.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/vbus-host/usbip_records.h"

namespace vbus_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// The device's descriptors, each standard or class-specific descriptor a vector of its own so
// that a test can break one of them before they are joined.
struct SpeakerphoneDescriptors {
  uint16_t vendor_id = 0x1209;
  uint16_t product_id = 0x4055;
  uint32_t speaker_rate = 16000;
  uint32_t microphone_rate = 16000;
  uint16_t speaker_max_packet = 32;
  uint16_t microphone_max_packet = 32;

  Bytes device() const {
    Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(d, vendor_id);
    put16(d, product_id);
    put16(d, 0x0141);
    d.insert(d.end(), {1, 2, 3, 1});  // iManufacturer, iProduct, iSerialNumber, bNumConfigurations
    return d;
  }

  static Bytes rate3(uint32_t r) {
    return {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16)};
  }

  // Descriptors after the 9-byte configuration descriptor, in order.
  std::vector<Bytes> body() const {
    std::vector<Bytes> b;
    b.push_back({9, 4, 0, 0, 0, 1, 1, 0, 4});                     // audio control, iInterface 4
    b.push_back({10, 0x24, 1, 0x00, 0x01, 0, 0, 2, 1, 2});        // header, wTotalLength set by join()
    b.push_back({12, 0x24, 2, 1, 0x01, 0x01, 0, 1, 0, 0, 0, 5});  // IT 1: USB streaming, iTerminal 5
    b.push_back({9, 0x24, 6, 2, 1, 1, 0x03, 0x00, 0});            // FU 2 <- 1: mute + volume on master
    b.push_back({9, 0x24, 3, 3, 0x01, 0x03, 0, 2, 0});            // OT 3 <- 2: speaker
    b.push_back({12, 0x24, 2, 4, 0x01, 0x02, 0, 1, 0, 0, 6, 0});  // IT 4: microphone, iChannelNames 6
    b.push_back({9, 0x24, 3, 5, 0x01, 0x01, 0, 4, 0});            // OT 5 <- 4: USB streaming
    append_stream(b, 1, 1, 0x01, 0x09, speaker_rate, speaker_max_packet);
    append_stream(b, 2, 5, 0x82, 0x05, microphone_rate, microphone_max_packet);
    b.push_back({9, 4, 3, 0, 1, 3, 0, 0, 0});  // HID
    Bytes hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
    put16(hid, static_cast<uint16_t>(report().size()));
    b.push_back(hid);
    b.push_back({7, 5, 0x83, 0x03, 64, 0, 1});  // interrupt IN
    return b;
  }

  static void append_stream(std::vector<Bytes>& b, uint8_t number, uint8_t terminal, uint8_t ep, uint8_t attributes,
                            uint32_t rate, uint16_t max_packet) {
    b.push_back({9, 4, number, 0, 0, 1, 2, 0, 0});  // alternate 0: no bandwidth
    b.push_back({9, 4, number, 1, 1, 1, 2, 0, 0});
    b.push_back({7, 0x24, 1, terminal, 1, 0x01, 0x00});  // AS_GENERAL, PCM
    Bytes format = {11, 0x24, 2, 1, 1, 2, 16, 1};        // type I, mono, 2-byte subframes, 16 bits, one rate
    const Bytes r = rate3(rate);
    format.insert(format.end(), r.begin(), r.end());
    b.push_back(format);
    Bytes e = {9, 5, ep, attributes};
    put16(e, max_packet);
    e.insert(e.end(), {1, 0, 0});
    b.push_back(e);
    b.push_back({7, 0x25, 1, 0x01, 0, 0, 0});  // EP_GENERAL: sampling frequency control
  }

  // Joins the descriptors and fills in wTotalLength and the audio-control header's total.
  static Bytes join(const std::vector<Bytes>& body) {
    Bytes c = {9, 2, 0, 0, 4, 1, 0, 0x80, 50};
    std::size_t header_at = 0;
    for (const auto& d : body) {
      if (header_at == 0 && d.size() > 2 && d[1] == 0x24 && d[2] == 1) header_at = c.size();
      c.insert(c.end(), d.begin(), d.end());
    }
    // The audio-control class-specific descriptors: the run of 0x24 descriptors from the header.
    std::size_t ac_total = 0;
    for (std::size_t at = header_at; at + 1 < c.size() && c[at + 1] == 0x24 && c[at] != 0; at += c[at])
      ac_total += c[at];
    c[header_at + 5] = static_cast<uint8_t>(ac_total);
    c[header_at + 6] = static_cast<uint8_t>(ac_total >> 8);
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
  }

  Bytes configuration() const { return join(body()); }

  // Consumer keys (report 1, 1 byte) and a vendor page with 32-byte input and output reports (2).
  static Bytes report() {
    return {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,                                // Consumer, Application
            0x85, 0x01, 0x15, 0x00, 0x25, 0x01, 0x09, 0xE9, 0x09, 0xEA,        // id 1, volume up/down
            0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x06, 0x81, 0x03, 0xC0,  // 2 bits + 6 padding
            0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                          // vendor page, Application
            0x85, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x20,
            0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};
  }

  static Bytes string(const std::string& text) {
    Bytes s = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) put16(s, static_cast<uint8_t>(c));
    return s;
  }
  std::map<uint8_t, Bytes> strings() const {
    return {{0, {4, 3, 0x09, 0x04}},     {1, string("Corvala")}, {2, string("DeskPhone")}, {3, string("0001")},
            {4, string("Speakerphone")}, {5, string("USB In")},  {6, string("Mono")}};
  }
};

// Answers one request record with one reply record (nullopt: no answer).
class FakeDevice {
 public:
  explicit FakeDevice(const SpeakerphoneDescriptors& d = {})
      : device_(d.device()), configuration_(d.configuration()), report_(d.report()), strings_(d.strings()) {}

  Bytes device_;
  Bytes configuration_;
  Bytes report_;
  std::map<uint8_t, Bytes> strings_;
  bool stall_set_idle = false;
  std::function<bool(const vbus::SubmitRequest&)> silent_on;    // no reply for these
  std::function<void(vbus::SubmitReply&, Bytes& data)> tamper;  // changes a reply before it goes
  std::vector<vbus::SubmitRequest> requests;                    // every request seen

  std::optional<Bytes> answer(const Bytes& record) {
    const auto r = vbus::decode_submit(record);
    if (!r) return std::nullopt;
    requests.push_back(*r);
    if (silent_on && silent_on(*r)) return std::nullopt;
    vbus::SubmitReply reply;
    reply.command = 3;
    reply.seqnum = r->seqnum;
    Bytes data;
    const auto& s = r->setup;
    const uint8_t type = static_cast<uint8_t>(s.value >> 8), index = static_cast<uint8_t>(s.value);
    bool ok = true;
    if (s.request_type == 0x80 && s.request == 6 && type == 1) data = device_;
    else if (s.request_type == 0x80 && s.request == 6 && type == 2) data = configuration_;
    else if (s.request_type == 0x80 && s.request == 6 && type == 3 && strings_.contains(index))
      data = strings_.at(index);
    else if (s.request_type == 0x81 && s.request == 6 && type == 0x22 && s.index == 3) data = report_;
    else if ((s.request_type == 0x00 && s.request == 9) || (s.request_type == 0x01 && s.request == 11)) {
    } else if (s.request_type == 0x21 && s.request == 0x0A && !stall_set_idle) {
    } else ok = false;
    if (!ok) {
      reply.status = vbus::kUsbipStatusStall;
    } else if (data.size() > s.length) {
      data.resize(s.length);
    }
    reply.actual_length = static_cast<uint32_t>(data.size());
    if (tamper) tamper(reply, data);
    reply.data = data;
    return vbus::encode_reply(reply);
  }
};

// Passes records both ways over a socket pair until neither side has anything left to say: the
// host's requests from `device_fd` to the device, its replies back, and what arrives on `host_fd`
// to `to_host`.
inline constexpr std::size_t kRecordBufferSize = 64 * 1024;  // larger than any record of these tests

template <typename ToHost>
void pump_records(int host_fd, int device_fd, FakeDevice& device, ToHost&& to_host) {
  std::vector<uint8_t> buffer(kRecordBufferSize);
  for (bool moved = true; moved;) {
    moved = false;
    const ssize_t n = recv(device_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      moved = true;
      if (auto reply = device.answer(Bytes(buffer.begin(), buffer.begin() + n))) {
        ASSERT_EQ(send(device_fd, reply->data(), reply->size(), 0), static_cast<ssize_t>(reply->size()));
      }
    }
    const ssize_t m = recv(host_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (m > 0) {
      moved = true;
      to_host(std::span(buffer.data(), static_cast<std::size_t>(m)));
    }
  }
}

}  // namespace vbus_test
