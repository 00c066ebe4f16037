#pragma once
// The reply write of the link thread: every reply of a session is built in one buffer and written
// to the bus handle as one record. All writers run on the link thread, so replies never overlap.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/os/win_types.h"

namespace zelto::softdev {

// Size of the request and the reply buffer of the link thread.
inline constexpr std::size_t kDevBufferBytes = 1000000;

class ReplyWriter {
 public:
  // Sends one record; returns 0 or the system error of the write.
  using Sink = std::function<platform::Dword(std::span<const uint8_t>)>;

  explicit ReplyWriter(Sink sink, std::size_t buffer_bytes = kDevBufferBytes);

  // dev_reply_buf.
  std::span<uint8_t> buffer() { return {buffer_.get(), size_}; }

  // Writes the first `bytes` bytes of the buffer (cut to its size). True when written; otherwise
  // last_error() holds the system error.
  bool write(std::size_t bytes);
  platform::Dword last_error() const { return last_error_; }

  // Whether a write was attempted since the last clear: the link loop stalls control requests
  // that no handler answered.
  bool attempted() const { return attempted_; }
  void clear_attempted() { attempted_ = false; }

 private:
  Sink sink_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t size_;
  platform::Dword last_error_ = 0;
  bool attempted_ = false;
};

}  // namespace zelto::softdev
