#include "softdev/usbip/link_serve.h"

#include <optional>

#include "common/log.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/link_replies.h"

namespace zelto::softdev {

namespace {

// One consumed-slot notice: its slot freed and (unless stop_pb_ack) its request acknowledged.
bool acknowledge_consumed_slot(SoftDevice& sd, ReplyWriter& w, const char* reporter) {
  const std::optional<UsbipRequestHeader> consumed = sd.pb_ring.free_consumed_slot();
  if (!consumed) return false;
  const UsbipRequestHeader& saved = *consumed;
  const std::size_t n = build_isoch_out_ack(w.buffer(), saved);
  if (sd.stop_pb_ack.load() == 0) {
    if (!w.write(n)) log_err(reporter, __LINE__, "Write dev failed\n");
  } else {
    log_err(reporter, __LINE__, "Not Sending Ack to the consumed render packets..\n");
  }
  log_msg(ZELTO_DBG_VDBG, "I OUT Done -> %d\n", static_cast<int>(saved.seqnum));
  return true;
}

}  // namespace

std::size_t serve_int_complete(SoftDevice& sd, ReplyWriter& w) {
  InterruptRequests& requests = sd.interrupt_requests;
  std::size_t answered = 0;
  while (const auto request = requests.take_handed_over()) {
    const std::size_t n = build_interrupt_reply(w.buffer(), *request);
    if (!w.write(n))
      log_err(kLinkLoopLogFunction, __LINE__, "Write Failed %d :%d\n", 0, static_cast<int>(w.last_error()));
    ++answered;
  }
  return answered;
}

bool serve_pb_complete(SoftDevice& sd, ReplyWriter& w) {
  return acknowledge_consumed_slot(sd, w, kLinkLoopLogFunction);
}

std::size_t drop_unplayed_playback(SoftDevice& sd, ReplyWriter& w, const char* reporter) {
  const std::size_t dropped = sd.pb_ring.pb_ring_drop_unplayed();
  if (dropped != 0) log_msg(ZELTO_DBG_DBG, "Spk Idle: %zu unplayed render packets dropped\n", dropped);
  // The notices of slots a period read before the stop come first: the host gets its answers in
  // the order it sent the requests. PB_COMPLETE wake-ups still to come then find nothing.
  while (acknowledge_consumed_slot(sd, w, reporter)) {
  }
  return dropped;
}

bool serve_cp_complete(SoftDevice& sd, ReplyWriter& w) {
  uint32_t length = 0;
  // The reply's audio area, sized by the request taken.
  const auto audio_for = [&](const UsbipRequestHeader& request) {
    length = isoch_in_reply_length(request.transfer_buffer_length, w.buffer().size());
    return isoch_in_audio(w.buffer(), length);
  };
  const std::optional<ServedInRequest> served = sd.cp_ring.serve_in_request(audio_for);
  if (!served) return false;
  const std::size_t n = finish_isoch_in_reply(w.buffer(), served->header, length, served->delivered);
  if (!w.write(n)) log_err(kLinkLoopLogFunction, __LINE__, "Write dev failed\n");
  return true;
}

}  // namespace zelto::softdev
