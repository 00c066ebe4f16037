// Requests to the audio function's three interfaces: the feature unit's mute and volume on the
// audio control interface, and the alternate settings of the two streaming interfaces, by which
// the host starts and stops the speaker and microphone streams.
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <span>

#include "common/byte_order.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "platform/os/event.h"
#include "softdev/audio/pc_srtp_key.h"
#include "softdev/media_control.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"

namespace zelto::softdev {

namespace {

// Interfaces of the audio function (the configuration descriptor's numbering).
constexpr uint8_t AUDIO_CONTROL_INTERFACE_NUM = 0;
constexpr uint8_t AUDIO_OUT_INTERFACE_NUM = 1;
constexpr uint8_t AUDIO_IN_INTERFACE_NUM = 2;

// Audio class request codes (USB Audio 1.0, A.9) and feature unit control selectors (A.10.2).
constexpr uint8_t kUacSetCur = 0x01;
constexpr uint8_t kUacGetCur = 0x81;
constexpr uint8_t kUacGetMin = 0x82;
constexpr uint8_t kUacGetMax = 0x83;
constexpr uint8_t kUacGetRes = 0x84;
constexpr uint8_t kMuteControl = 1;
constexpr uint8_t kVolumeControl = 2;

// Alternate settings of a streaming interface: no bandwidth, and streaming.
constexpr uint8_t kAltIdle = 0;
constexpr uint8_t kAltActive = 1;

constexpr uint32_t kPlaybackModeOn = 1;

// The volume range, answered as the bytes go out on the USB. The host only asks for it to scale
// its slider; the answers leave the current volume alone (a range query is not a setting).
struct VolumeRangeAnswer {
  uint8_t bRequest;
  std::array<uint8_t, 2> bytes;
  const char* log_text;
};
constexpr VolumeRangeAnswer kVolumeRange[] = {
    {kUacGetMin, {0xFF, 0xE2}, "VOLUME_CONTROL returning 0xFFE2= - 30dB \n"},
    {kUacGetMax, {0x00, 0x00}, "VOLUME_CONTROL returning 0x0000=0 dB \n"},
    {kUacGetRes, {0x00, 0x01}, "VOLUME_CONTROL returning 0x0001 = dB \n"},
};

bool playback_mode(const DeviceSession& s) { return s.run.settings.PLAYBACK_MODE_EN == kPlaybackModeOn; }

// Before the host has read the HID report descriptor the phone is not part of the call path yet:
// stream changes then only move the flags and gates.
bool phone_follows_streams(const DeviceSession& s) {
  return playback_mode(s) && s.device.Soft_device_state.load() >= ENUMERATING_COMPLETED;
}

// The gates are the plug-in's; without a plugged-in device there is no audio thread to open or
// close them for.
void open_gate(const DeviceSession& s, platform::Event DeviceEvents::*gate) {
  if (const DeviceEvents* ev = s.device.events(); ev != nullptr && ev->*gate) (ev->*gate)->set();
}
void close_gate(const DeviceSession& s, platform::Event DeviceEvents::*gate) {
  if (const DeviceEvents* ev = s.device.events(); ev != nullptr && ev->*gate) (ev->*gate)->reset();
}

int reply_status(ReplyWriter& w, const UsbRequest& r) {
  if (send_status_reply(w, r)) return 1;
  log_err(kAudioClassLogFunction, __LINE__, "Write dev failed\n");
  return 0;
}

int reply_data(ReplyWriter& w, const UsbRequest& r, std::span<const uint8_t> data) {
  if (send_data_reply(w, r, data)) return 1;
  log_err(kAudioClassLogFunction, __LINE__, "Write dev failed\n");
  return 0;
}

bool is_standard_get_interface(const SetupPacket& s) {
  return (s.bmRequestType & kReqTypeMask) == 0 && (s.bmRequestType & kReqDirIn) != 0 &&
         s.bRequest == USB_REQ_GET_INTERFACE;
}

int answer_get_interface(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r, uint8_t interface) {
  const uint8_t alternate = s.state.interface_alternate[interface].load();
  return reply_data(w, r, std::span<const uint8_t>(&alternate, 1));
}

// ---------------------------------------------------------------------------------------------
// Audio control interface

int mute_request(SoftDevice& sd, ReplyWriter& w, const UsbRequest& r) {
  switch (r.setup.bRequest) {
    case kUacSetCur:
      // A data stage the host did not send leaves the value as it was.
      if (!r.out_data.empty()) sd.m_bMuted = r.out_data[0];
      log_msg(ZELTO_DBG_VDBG, "VOL CONTROL returns m_bMuted = %c\n", sd.m_bMuted);
      return reply_status(w, r);
    case kUacGetCur:
      log_msg(ZELTO_DBG_VDBG, "MUTE CONTROL returns muted = %s\n", sd.m_bMuted != 0 ? "true" : "false");
      return reply_data(w, r, std::span<const uint8_t>(&sd.m_bMuted, 1));
    default:
      return 0;
  }
}

int volume_request(SoftDevice& sd, ReplyWriter& w, const UsbRequest& r) {
  const uint8_t bRequest = r.setup.bRequest;
  if (bRequest == kUacSetCur || bRequest == kUacGetCur) {
    if (bRequest == kUacSetCur && r.out_data.size() >= sizeof sd.m_wVol) sd.m_wVol = get_le16(r.out_data.data());
    const std::array<uint8_t, 2> bytes{low_byte(sd.m_wVol), high_byte(sd.m_wVol)};
    log_msg(ZELTO_DBG_VDBG, "VOL CONTROL returns m_wVol = %c%c\n", bytes[0], bytes[1]);
    return bRequest == kUacSetCur ? reply_status(w, r) : reply_data(w, r, bytes);
  }
  for (const auto& range : kVolumeRange) {
    if (range.bRequest != bRequest) continue;
    log_msg(ZELTO_DBG_VDBG, "%s", range.log_text);
    return reply_data(w, r, range.bytes);
  }
  return 0;
}

int audio_control_request(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  if (is_standard_get_interface(r.setup)) return answer_get_interface(s, w, r, AUDIO_CONTROL_INTERFACE_NUM);
  switch (high_byte(r.setup.wValue)) {
    case kMuteControl:
      return mute_request(s.device, w, r);
    case kVolumeControl:
      return volume_request(s.device, w, r);
    default:
      log_err(kAudioClassLogFunction, __LINE__, "Request Falls under other Category \n");
      log_err(kAudioClassLogFunction, __LINE__, "Need to handle this, But still continuing by replying the request\n");
      return reply_status(w, r);
  }
}

// ---------------------------------------------------------------------------------------------
// Speaker stream

void speaker_idle(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  SoftDevice& sd = s.device;
  log_msg(ZELTO_DBG_WRN, "Spk Idle\n");
  log_msg(ZELTO_DBG_VDBG, "Spk Idle  --> %d\n", static_cast<int>(r.header.seqnum));
  log_msg(ZELTO_DBG_VDBG, "Spk Idle  Error log Conuter --> %ld\n", static_cast<long>(sd.pb_rb_empty_log_count.load()));
  sd.pb_rb_empty_log_count.store(0);
  s.state.spk_active.store(0);
  if (phone_follows_streams(s)) s.phone.prepare_and_send_request(XML_REQ_PB_STOP, nullptr);
  close_gate(s, &DeviceEvents::pb_start_stop);
  s.media.end_pb_session();
  // What the stopped stream left unplayed must not open the next one (perhaps the next call);
  // its requests are answered all the same.
  drop_unplayed_playback(sd, w, kAudioClassLogFunction);
}

// The phone gets the PC's new key before it is asked to start, so that the first packet it
// receives on the new stream already decrypts.
void tell_phone_speaker_started(const DeviceSession& s) {
  PcSrtpKeyText key_text;
  if (make_pc_app_srtp_key(s.media, key_text)) {
    s.phone.prepare_and_send_request(XML_REQ_PC_APP_SRTP_KEY, key_text);
    s.phone.prepare_and_send_request(XML_REQ_PB_START, nullptr);
  }
  OPENSSL_cleanse(key_text, sizeof key_text);
}

void speaker_active(const DeviceSession& s, const UsbRequest& r) {
  log_msg(ZELTO_DBG_WRN, "Spk Active\n");
  log_msg(ZELTO_DBG_VDBG, "Spk Active --> %d\n", static_cast<int>(r.header.seqnum));
  s.state.spk_active.store(1);
  if (playback_mode(s)) {
    // The render gate waits for the first audio the host sends (the isochronous OUT handler).
    s.media.request_new_rtp_stream();
    s.state.first_render_pk.store(1);
    log_msg(ZELTO_DBG_VDBG, "Spk Active --> first_render_pk %d\n", 1);
  } else {
    open_gate(s, &DeviceEvents::pb_start_stop);
  }
  if (phone_follows_streams(s)) tell_phone_speaker_started(s);
}

int speaker_set_interface(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  const uint8_t alternate = low_byte(r.setup.wValue);
  if (alternate == kAltIdle) {
    s.state.interface_alternate[AUDIO_OUT_INTERFACE_NUM].store(alternate);
    speaker_idle(s, w, r);
  } else if (alternate == kAltActive) {
    s.state.interface_alternate[AUDIO_OUT_INTERFACE_NUM].store(alternate);
    speaker_active(s, r);
  }
  log_msg(ZELTO_DBG_VDBG, "SET_INTERFACE AUDIO_OUT \n");
  return reply_status(w, r);
}

// ---------------------------------------------------------------------------------------------
// Microphone stream

void microphone_idle(const DeviceSession& s) {
  s.state.mic_active.store(0);
  close_gate(s, &DeviceEvents::cp_start_stop);
  // Capture audio the stopped stream did not deliver must not open the next one. The waiting
  // isochronous IN requests stay: the next stream's periods answer them.
  s.device.cp_ring.cp_ring_drop_unread();
  log_msg(ZELTO_DBG_WRN, "Mic Idle\n");
  if (phone_follows_streams(s)) s.phone.prepare_and_send_request(XML_REQ_MIC_STOP, nullptr);
  s.media.end_mic_session();
  if (playback_mode(s)) s.media.forget_phone_srtp_key_received();
}

void microphone_active(const DeviceSession& s) {
  s.state.mic_active.store(1);
  open_gate(s, &DeviceEvents::cp_start_stop);
  s.media.clear_cp_timer_drift();
  log_msg(ZELTO_DBG_WRN, "Mic Active\n");
  if (phone_follows_streams(s)) s.phone.prepare_and_send_request(XML_REQ_MIC_START, nullptr);
}

int microphone_set_interface(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  const uint8_t alternate = low_byte(r.setup.wValue);
  if (alternate == kAltIdle) {
    s.state.interface_alternate[AUDIO_IN_INTERFACE_NUM].store(alternate);
    microphone_idle(s);
  } else if (alternate == kAltActive) {
    s.state.interface_alternate[AUDIO_IN_INTERFACE_NUM].store(alternate);
    microphone_active(s);
  }
  log_msg(ZELTO_DBG_VDBG, "SET_INTERFACE AUDIO_IN \n");
  return reply_status(w, r);
}

// ---------------------------------------------------------------------------------------------

int streaming_request(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r, uint8_t interface) {
  log_msg(ZELTO_DBG_VDBG, interface == AUDIO_OUT_INTERFACE_NUM
                              ? "Request Falls under AUDIO_OUT_INTERFACE_NUM Category \n"
                              : "Request Falls under AUDIO_IN_INTERFACE_NUM Category \n");
  if (is_standard_get_interface(r.setup)) return answer_get_interface(s, w, r, interface);
  if (r.setup.bRequest != USB_REQ_SET_INTERFACE) return 0;
  return interface == AUDIO_OUT_INTERFACE_NUM ? speaker_set_interface(s, w, r) : microphone_set_interface(s, w, r);
}

}  // namespace

int process_audio_class_specific_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG,
          (r.setup.bmRequestType & kReqDirIn) != 0 ? "Get Class Specific Request\n" : "Set Class Specific Request\n");
  const uint8_t interface = low_byte(r.setup.wIndex);
  switch (interface) {
    case AUDIO_CONTROL_INTERFACE_NUM:
      return audio_control_request(s, w, r);
    case AUDIO_OUT_INTERFACE_NUM:
    case AUDIO_IN_INTERFACE_NUM:
      return streaming_request(s, w, r, interface);
    default:
      // The dispatch sends only these three interfaces here.
      return 0;
  }
}

}  // namespace zelto::softdev
