// The dispatch of every request the link thread reads: header conversion, the sequence checks
// (they only log) and the hand-over to one handler by endpoint and, for control requests, by the
// recipient bits and the interface number. Runs on the link thread.
#include <atomic>
#include <cstdint>

#include "common/log.h"
#include "common/log_throttle.h"
#include "softdev/device_session_state.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

namespace {

// Interfaces whose class requests the audio handler takes (control, speaker, microphone) and the
// HID interface.
constexpr uint8_t kLastAudioInterface = 2;
constexpr uint8_t kHidInterface = 3;

// Logs gaps, repeats and old requests; every request is still processed.
void check_sequence(const DeviceSession& s, uint32_t seqnum) {
  SoftDevice& sd = s.device;
  std::atomic<uint32_t>& last_seqnum = s.state.last_seqnum;
  bool check_gap = true;
  if (sd.first_req_seen.load() == 0) {
    log_msg(ZELTO_DBG_DBG, "first req %d\n", static_cast<int>(seqnum));
    last_seqnum.store(seqnum);
    sd.first_req_seen.store(1);
  } else if (seqnum < last_seqnum.load()) {
    if (sd.link_lines.old_packet.admit(ZELTO_DBG_ERR)) {
      log_err(kDevDataLogFunction, __LINE__, "recvd old packet old %d recv %d%s\n",
              static_cast<int>(last_seqnum.load()), static_cast<int>(seqnum), sd.link_lines.old_packet.note());
    }
    check_gap = false;
  }
  if (check_gap) {
    const uint32_t last = last_seqnum.load();
    if (seqnum > last + 1) {
      if (sd.link_lines.missing.admit(ZELTO_DBG_ERR)) {
        log_err(kDevDataLogFunction, __LINE__, "req missing old %d recvd %d%s\n", static_cast<int>(last),
                static_cast<int>(seqnum), sd.link_lines.missing.note());
      }
    } else if (seqnum == last) {
      // Also the first request of a run, whose number was just taken as the last one.
      if (sd.link_lines.repeated.admit(ZELTO_DBG_ERR)) {
        log_err(kDevDataLogFunction, __LINE__, "It can't be: May be first packet%s\n", sd.link_lines.repeated.note());
      }
    }
  }
  last_seqnum.store(seqnum);
}

// Control requests: only the two recipient bits of bmRequestType decide (not the type or the
// direction), so standard requests to an interface reach that interface's handler too.
int dispatch_control(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  const uint8_t recipient = r.setup.bmRequestType;
  if ((recipient & kReqRecipientInterfaceBit) != 0) {
    const uint8_t interface = low_byte(r.setup.wIndex);
    if (interface <= kLastAudioInterface) {
      log_msg(ZELTO_DBG_VDBG, "process_audio_class_specific_requests\n");
      return process_audio_class_specific_requests(s, w, r);
    }
    if (interface == kHidInterface) {
      log_msg(ZELTO_DBG_VDBG, "process_hid_class_specific_requests\n");
      return process_hid_class_specific_requests(s, w, r);
    }
    return -1;
  }
  if ((recipient & kReqRecipientEndpointBit) != 0) {
    log_msg(ZELTO_DBG_VDBG, "process_endpoint_requests\n");
    return process_endpoint_requests(s, w, r);
  }
  log_msg(ZELTO_DBG_VDBG, "process_standard_device_requests\n");
  return process_standard_device_requests(s, w, r);
}

}  // namespace

int process_dev_data(const DeviceSession& s, ReplyWriter& w, std::span<const uint8_t> record) {
  if (record.size() < kUsbipHeaderBytes) {
    // Without a whole header there is no sequence number to answer with.
    if (s.device.link_lines.short_record.admit(ZELTO_DBG_ERR)) {
      log_err(kDevDataLogFunction, __LINE__, "request record of %zu bytes is shorter than its header, dropped%s\n",
              record.size(), s.device.link_lines.short_record.note());
    }
    return -1;
  }
  const UsbRequest r = make_usb_request(record);
  if (r.header.command != kUsbipCmdSubmit && r.header.command != kUsbipCmdSubmitAlt) {
    // A line of its own, as every line: without its end, the next line would be read as part of it.
    if (s.device.link_lines.unknown_command.admit(ZELTO_DBG_ERR)) {
      log_err(kDevDataLogFunction, __LINE__, "command not recognized in packet header: %d%s\n",
              static_cast<int>(r.header.command), s.device.link_lines.unknown_command.note());
    }
  }
  check_sequence(s, r.header.seqnum);

  w.clear_attempted();
  int result = -1;
  bool stall_if_unanswered = false;
  switch (r.header.ep) {
    case kEpInterruptIn:
      // Interrupt and isochronous requests are answered later by the link loop: never stalled.
      result = process_interrupt_in_requests(s, w, r);
      break;
    case kEpIsochOut:
      result = process_Isoch_out_requests(s, r);
      log_msg(ZELTO_DBG_VDBG, "Isoch OUT\n");
      break;
    case kEpIsochIn:
      result = process_Isoch_in_requests(s, r);
      if (result == kIsochInNoRoom) result = refuse_isoch_in_request(s, w, r);
      log_msg(ZELTO_DBG_VDBG, "Isoch IN\n");
      break;
    case kEpControl:
      result = dispatch_control(s, w, r);
      stall_if_unanswered = true;
      break;
    default:
      if (s.device.link_lines.invalid_endpoint.admit(ZELTO_DBG_ERR)) {
        log_err(kDevDataLogFunction, __LINE__, "Not valid endpoint req%s\n",
                s.device.link_lines.invalid_endpoint.note());
      }
      stall_if_unanswered = true;
      break;
  }
  // A host waits for every control request; one that nobody answered is stalled rather than
  // left to the bus driver's time-out.
  if (stall_if_unanswered && !w.attempted() && !send_stall_reply(w, r))
    log_err(kDevDataLogFunction, __LINE__, "Write dev failed\n");
  return result;
}

}  // namespace zelto::softdev
