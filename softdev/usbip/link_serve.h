#pragma once
// What the link loop does on each hand-over event: take the items off their list under the list's
// lock, build their replies in the reply buffer and write them with no lock held. Each takes the
// device of the session whose link thread serves it.
#include <cstddef>

#include "softdev/soft_device.h"
#include "softdev/usbip/reply_write.h"

namespace zelto::softdev {

// The link loop; the service of each event is a step of it, and its error lines carry this name.
inline constexpr const char* kLinkLoopLogFunction = "zelto_read_device_data_and_process";

// INT_COMPLETE: every interrupt IN request the interrupt endpoint thread has handed over, oldest
// first; requests not yet handed over stay. Returns the number answered.
std::size_t serve_int_complete(SoftDevice& sd, ReplyWriter& w);
// PB_COMPLETE: one consumed-slot notice; its slot is freed and (unless stop_pb_ack) its request
// acknowledged. Returns whether there was a notice.
bool serve_pb_complete(SoftDevice& sd, ReplyWriter& w);
// Speaker stop (on the link thread, inside the request handler named by `reporter`): drops the
// playback ring's unplayed audio, then acknowledges, oldest first, every request whose slot was
// consumed or dropped, as PB_COMPLETE would one by one. Returns the number of slots dropped.
std::size_t drop_unplayed_playback(SoftDevice& sd, ReplyWriter& w, const char* reporter);
// CP_COMPLETE: the oldest waiting isochronous IN request, answered with the next capture slot.
// Returns whether there was a request.
bool serve_cp_complete(SoftDevice& sd, ReplyWriter& w);

}  // namespace zelto::softdev
