#pragma once
// Standard requests to the device, run one by one through the handler into a recording writer,
// on a fresh soft device with the audio mode and rates set per test and the descriptors reset
// before and after.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/device/descriptors.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/device_session_state.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usb_request.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

namespace standard_requests_testing {

using namespace zelto::common;
using namespace zelto::softdev;

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

inline constexpr uint8_t kDeviceIn = 0x80;
inline constexpr uint8_t kDeviceOut = 0x00;
inline constexpr uint16_t kLangEnUs = 0x0409;

// Offsets of the patched fields in the joined configuration.
inline constexpr std::size_t kSpeakerFreqAt = 95 + kFormatOffSamFreq;
inline constexpr std::size_t kSpeakerPacketAt = 106 + kEndpointOffMaxPacket;
inline constexpr std::size_t kMicFreqAt = 147 + kFormatOffSamFreq;
inline constexpr std::size_t kMicPacketAt = 158 + kEndpointOffMaxPacket;

inline Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  std::string cell;
  while (in >> cell) out.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
  return out;
}

inline ControlSetup get_descriptor(uint8_t type, uint8_t index, uint16_t wLength, uint16_t wIndex = 0) {
  return {kDeviceIn, USB_REQ_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), wIndex, wLength};
}

inline uint32_t le24(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
inline uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Information lines whose text is exactly `text`.
inline int info_lines(LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.lines()) {
    const std::string tail = "Norvex: " + text;
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

// The dump line of a written record: every byte as "0x%02x ".
inline std::string dump_of(const Bytes& record) {
  std::string s;
  char cell[8];
  for (uint8_t b : record) {
    std::snprintf(cell, sizeof cell, "0x%02x ", b);
    s += cell;
  }
  return s;
}

class StandardRequests : public ::testing::Test {
 protected:
  StandardRequests() {
    settings_->USB_VENDOR_ID = kDefaultUsbVendorId;
    set_mode(0, 48000, 48000);
  }

  void set_mode(uint32_t mode, uint32_t pb, uint32_t cp) {
    settings_->PLAYBACK_MODE_EN = mode;
    soft_device().pb_samp_freq = pb;
    soft_device().cp_samp_freq = cp;
  }

  // Runs one request through the handler; transfer_length -1 means wLength.
  int call(const ControlSetup& setup, int64_t transfer_length = -1) {
    const Bytes record = testing_support::control_record(++seqnum_, setup, {}, transfer_length);
    return process_standard_device_requests(testing_support::InstalledDeviceSession(&host_), rec_.writer(),
                                            make_usb_request(record));
  }
  Bytes last_data() const { return rec_.data(rec_.records().size() - 1); }
  UsbipReplyHeader last_header() const { return rec_.header(rec_.records().size() - 1); }

  SoftDeviceScope soft_device_;
  RecordingWriter rec_;
  uint32_t seqnum_ = 100;
  SettingsScope settings_;
  // What the plug-in knows of the host; the plug-in itself is made for each request around the
  // device installed then.
  DeviceSessionState host_;
};

}  // namespace standard_requests_testing
