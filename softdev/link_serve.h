#pragma once
// What the link loop does on each hand-over event: take the items off their list under the list's
// lock, build their replies in the reply buffer and write them with no lock held.
#include <cstddef>

#include "softdev/reply_write.h"

// INT_COMPLETE: every interrupt IN request the interrupt endpoint thread has handed over, oldest
// first; requests not yet handed over stay. Returns the number answered.
std::size_t serve_int_complete(ReplyWriter& w);
// PB_COMPLETE: one consumed-slot notice; its slot is freed and (unless stop_pb_ack) its request
// acknowledged. Returns whether there was a notice.
bool serve_pb_complete(ReplyWriter& w);
// CP_COMPLETE: the oldest waiting isochronous IN request, answered with the next capture slot.
// Returns whether there was a request.
bool serve_cp_complete(ReplyWriter& w);
