#pragma once
// The three replies that the link loop writes on behalf of other threads, built in a reply buffer.
// Pure functions over the buffer: the caller takes the records off their lists and writes the
// returned number of bytes.
//
//   interrupt IN   header (actual_length 33 or 0) [+ 33 report bytes]             81 or 48 bytes
//   isoch OUT ack  header (actual_length 0) + ten descriptors for the OUT length   208 bytes
//   isoch IN       header (actual_length L) + L audio bytes + ten descriptors for L  48 + L + 160
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/shared_lists.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

inline constexpr std::size_t kInterruptReportBytes = sizeof(PendingInterruptRequest::report);
inline constexpr std::size_t kIsochOutAckBytes = kUsbipHeaderBytes + kUsbipIsoDescriptorsBytes;
// The room an isochronous IN reply needs besides its audio.
inline constexpr std::size_t kIsochInOverheadBytes = kUsbipHeaderBytes + kUsbipIsoDescriptorsBytes;

// Every builder returns the number of bytes to write, or 0 when the buffer cannot hold the reply.
std::size_t build_interrupt_reply(std::span<uint8_t> buf, const PendingInterruptRequest& request);
std::size_t build_isoch_out_ack(std::span<uint8_t> buf, const UsbipRequestHeader& saved_request);

// The isochronous IN reply in two steps, so that the capture ring is read straight into place:
// isoch_in_audio gives the audio area of the reply, finish_isoch_in_reply zero-fills what the ring
// did not deliver and adds the header and the descriptors.
//
// A requested length that the buffer cannot hold (possible only for a header whose transfer fields
// stayed unconverted) is cut to the largest that fits, and the reply announces the cut length:
// the request is still answered in its turn, and nothing is written beyond the buffer.
uint32_t isoch_in_reply_length(uint32_t requested, std::size_t buffer_bytes);
std::span<uint8_t> isoch_in_audio(std::span<uint8_t> buf, uint32_t length);
std::size_t finish_isoch_in_reply(std::span<uint8_t> buf, const UsbipRequestHeader& request, uint32_t length,
                                  std::size_t delivered);

}  // namespace zelto::softdev
