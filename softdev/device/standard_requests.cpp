// Standard requests addressed to the device: the descriptors (patched to the audio mode and the
// sampling rates first), the configuration and interface queries, and a plain status reply to
// the rest. Runs on the link thread.
#include <algorithm>
#include <cstdio>
#include <string>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "common/settings.h"
#include "softdev/device/descriptors.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/device/string_descriptors.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/bus_binding.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usb_dump.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

namespace {

constexpr uint32_t kRate8k = 8000;
constexpr uint32_t kRate16k = 16000;
// The packet size announced for the low rates: 1 ms of 16 kHz 16-bit mono. 8 kHz announces the
// same size (hosts size their buffers by it, a larger packet is harmless).
constexpr uint16_t kLowRatePacketBytes = 32;

// The only configuration; GET_CONFIGURATION reports it.
constexpr uint8_t kConfigurationValue = 1;
// Device GET_STATUS: self-powered and remote wake-up both clear.
constexpr uint8_t kDeviceStatus[] = {0x00, 0x00};

// The short configuration form is chosen by the host's transfer buffer of exactly this size.
constexpr uint32_t kShortConfigTransfer = 9;

// A rate that changes a stream's announced format, with the line that reports it.
struct RatePatch {
  uint32_t rate;
  uint16_t max_packet;
  const char* log_text;
};
constexpr RatePatch kSpeakerPatches[] = {{kRate16k, kLowRatePacketBytes, "usb pb samp freq 16khz\n"}};
constexpr const char* kSpeakerKept = "usb pb samp freq 48khz\n";
constexpr RatePatch kMicrophonePatches[] = {{kRate16k, kLowRatePacketBytes, "usb cp samp freq 16khz\n"},
                                            {kRate8k, kLowRatePacketBytes, "usb cp samp freq 8khz\n"}};
constexpr const char* kMicrophoneKept = "usb cp samp freq 48khz\n";

// What each string index answers and logs. first_word: whether a request whose wLength low byte
// is 4 gets only the descriptor's first four bytes. Lines logged at ZELTO_DBG_FULL are followed
// by a dump of the reply.
struct StringAnswer {
  uint8_t index;
  bool first_word;
  uint32_t level;
  const char* whole_text;
  const char* first_word_text;
};
constexpr StringAnswer kStringAnswers[] = {
    {kStrLanguageIds, false, ZELTO_DBG_FULL, "0x00 DUMP : \n", nullptr},
    {kStrProductName, false, ZELTO_DBG_FULL, "CrvConnect 0x01 index \n", nullptr},
    {kStrSerialNumber, false, ZELTO_DBG_FULL, "0x03 DUMP : \n", nullptr},
    {kStrControlInterface, true, ZELTO_DBG_FULL, "CrvConnect\n", "CrvFirstWord\n"},
    {kStrCaptureInterface, true, ZELTO_DBG_VDBG, "MicInInt\n", "MicInFirstWord\n"},
    {kStrPlaybackInterface, true, ZELTO_DBG_VDBG, "AudioOutInt\n", "AudioOutFirstWord\n"},
    {kStrHidInterface, true, ZELTO_DBG_VDBG, "HIDInt\n", "HIDFirstWord\n"},
    {kStrUcQualification, false, ZELTO_DBG_VDBG, "UCQReq\n", nullptr},
};

constexpr const char* kStillReplying = "Need to handle this, But still continuing by replying the request\n";

// At the full level a reply's line is followed by every byte written, header included (nothing
// when the write failed).
void log_with_dump(uint32_t level, const char* text, ReplyWriter& w, std::size_t written) {
  log_msg(level, "%s", text);
  if (level != ZELTO_DBG_FULL || written == 0) return;
  dump_usb_bytes(w.buffer().data(), written);
}

// A data reply (cut as every control IN reply is). Returns the bytes written into the reply
// buffer, 0 when the write failed.
std::size_t send_descriptor(ReplyWriter& w, const UsbRequest& r, std::span<const uint8_t> data) {
  return send_data_reply(w, r, data) ? kUsbipHeaderBytes + control_in_length(r, data.size()) : 0;
}

// Audio re-route mode names the rate pair in the product id, as the plug-in record does; a pair
// without an id of its own, and playback mode, keep the id last set.
void patch_product_id(const DeviceSession& s) {
  const uint16_t id =
      vbus_product_id(s.run.settings.PLAYBACK_MODE_EN, s.device.pb_samp_freq.load(), s.device.cp_samp_freq.load());
  if (id == USB_PID_PLAYBACK) return;
  s.device.device_descriptors.set_device_product_id(id);
  log_msg(ZELTO_DBG_VDBG, "device_desc.idProduct = 0x%04x\n", id);
}

template <std::size_t N>
void patch_stream(DeviceDescriptors& descriptors, AudioStream stream, uint32_t rate, const RatePatch (&patches)[N],
                  const char* kept_text) {
  for (const auto& p : patches) {
    if (p.rate == rate) {
      descriptors.set_stream_format(stream, p.rate, p.max_packet);
      log_msg(ZELTO_DBG_WRN, "%s", p.log_text);
      return;
    }
  }
  log_msg(ZELTO_DBG_WRN, "%s", kept_text);
}

int send_device_descriptor(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG, "Send Device Descriptor\n");
  patch_product_id(s);
  const auto vendor_id = static_cast<uint16_t>(s.run.settings.USB_VENDOR_ID);
  const std::size_t written = send_descriptor(w, r, s.device.device_descriptors.device_descriptor(vendor_id));
  if (written == 0) log_err(kStandardLogFunction, __LINE__, "Write dev failed %d\n", static_cast<int>(w.last_error()));
  log_with_dump(ZELTO_DBG_FULL, "DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_DEVICE : \n", w, written);
  return written != 0 ? 1 : 0;
}

int send_config_descriptor(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG, "Send Config Descriptor\n");
  DeviceDescriptors& descriptors = s.device.device_descriptors;
  std::size_t written = 0;
  if (r.header.transfer_buffer_length == kShortConfigTransfer) {
    written = send_descriptor(w, r, descriptors.config_descriptor(kDescConfiguration));
  } else {
    // The host learns the rates only from this reply, so they are brought up to date before
    // each one; a patch is never undone.
    patch_stream(descriptors, AudioStream::Speaker, s.device.pb_samp_freq.load(), kSpeakerPatches, kSpeakerKept);
    patch_stream(descriptors, AudioStream::Microphone, s.device.cp_samp_freq.load(), kMicrophonePatches,
                 kMicrophoneKept);
    const auto joined = descriptors.joined_configuration();
    log_msg(ZELTO_DBG_WRN, "cfg total len %d\n", static_cast<int>(joined.size()));
    written = send_descriptor(w, r, joined);
  }
  if (written == 0) log_err(kStandardLogFunction, __LINE__, "Write dev failed\n");
  log_with_dump(ZELTO_DBG_FULL, "DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_CONFIG : \n", w, written);
  return written != 0 ? 1 : 0;
}

int send_string_descriptor(ReplyWriter& w, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG, "Send String Descriptor\n");
  const uint8_t index = low_byte(r.setup.wValue);
  const auto* answer = std::find_if(std::begin(kStringAnswers), std::end(kStringAnswers),
                                    [&](const StringAnswer& a) { return a.index == index; });
  const auto descriptor = string_descriptor(index);
  if (answer == std::end(kStringAnswers) || descriptor.empty()) {
    log_err(kStandardLogFunction, __LINE__, "Have to HANDLE THIS STRING DESCRIPTOR REQUEST !!!!!!!!!!!!!!!!! \n");
    return 0;
  }
  // Only the low byte of wLength picks the short form: some hosts ask with 0x0104.
  const bool first_word = answer->first_word && low_byte(r.setup.wLength) == kStringFirstWordBytes;
  const std::size_t written = send_descriptor(w, r, first_word ? descriptor.first(kStringFirstWordBytes) : descriptor);
  if (written == 0) log_err(kStandardLogFunction, __LINE__, "Write dev failed\n");
  log_with_dump(answer->level, first_word ? answer->first_word_text : answer->whole_text, w, written);
  return written != 0 ? 1 : 0;
}

int send_descriptor_by_type(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  switch (high_byte(r.setup.wValue)) {
    case USB_DT_DEVICE:
      return send_device_descriptor(s, w, r);
    case USB_DT_CONFIG:
      return send_config_descriptor(s, w, r);
    case USB_DT_STRING:
      return send_string_descriptor(w, r);
    default:
      log_err(kStandardLogFunction, __LINE__, "Not supported standard descrptor Request\n");
      log_err(kStandardLogFunction, __LINE__, "%s", kStillReplying);
      if (!send_status_reply(w, r)) {
        log_err(kStandardLogFunction, __LINE__, "Write dev failed\n");
        return 0;
      }
      return 1;
  }
}

// A fixed data reply (the configuration value, an alternate setting, the device status).
int send_value(ReplyWriter& w, const UsbRequest& r, std::span<const uint8_t> data) {
  if (send_descriptor(w, r, data) == 0) {
    log_err(kStandardLogFunction, __LINE__, "Write dev failed\n");
    return 0;
  }
  return 1;
}

int send_status(ReplyWriter& w, const UsbRequest& r) {
  if (!send_status_reply(w, r)) {
    log_err(kStandardLogFunction, __LINE__, "Write dev failed\n");
    return 0;
  }
  return 1;
}

}  // namespace

int process_standard_device_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  switch (r.setup.bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
      return send_descriptor_by_type(s, w, r);
    case USB_REQ_GET_CONFIGURATION: {
      log_msg(ZELTO_DBG_VDBG, "Get Confiuration Request\n");
      const uint8_t value[] = {kConfigurationValue};
      return send_value(w, r, value);
    }
    case USB_REQ_SET_CONFIGURATION:
      log_msg(ZELTO_DBG_VDBG, "Set Configuration Request\n");
      return send_status(w, r);
    case USB_REQ_GET_INTERFACE: {
      log_err(kStandardLogFunction, __LINE__, "Get Interface Request\n");
      const uint8_t interface = low_byte(r.setup.wIndex);
      if (interface >= kUsbInterfaceCount) return 0;
      const uint8_t value[] = {s.state.interface_alternate[interface].load()};
      return send_value(w, r, value);
    }
    case USB_REQ_SET_INTERFACE:
      log_msg(ZELTO_DBG_VDBG, "Set Interface Request\n");
      return send_status(w, r);
    case USB_REQ_GET_STATUS:
      log_msg(ZELTO_DBG_VDBG, "Get Status Request\n");
      return send_value(w, r, kDeviceStatus);
    default: {
      log_err(kStandardLogFunction, __LINE__, "%s", kStillReplying);
      const int result = send_status(w, r);
      log_err(kStandardLogFunction, __LINE__, "Need to Handle standard device request\n");
      return result;
    }
  }
}

}  // namespace zelto::softdev
