/*
 * Keeps one zero-filled reply buffer, passes a prefix of it to the sink, and records the sink's
 * result and that a write was attempted.
 */
#include "softdev/usbip/reply_write.h"

#include <algorithm>
#include <utility>

namespace zelto::softdev {

ReplyWriter::ReplyWriter(Sink sink, std::size_t buffer_bytes)
    : sink_(std::move(sink)), buffer_(new uint8_t[buffer_bytes]()), size_(buffer_bytes) {}

bool ReplyWriter::write(std::size_t bytes) {
  attempted_ = true;
  last_error_ = sink_(std::span<const uint8_t>(buffer_.get(), std::min(bytes, size_)));
  return last_error_ == 0;
}

}  // namespace zelto::softdev
