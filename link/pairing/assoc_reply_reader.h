#pragma once
// Reads the phone's replies during association one document at a time. A reply split over reads
// is joined, several replies in one read are handed out one by one, and keep-alive bytes between
// replies are counted and skipped. What is carried over between reads is bounded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zelto::link {

// A reply and its terminating zero.
inline constexpr std::size_t kAssocReplyBytes = 1024;
inline constexpr std::size_t kAssocReplyMax = kAssocReplyBytes - 1;
// Bytes kept across reads.
inline constexpr std::size_t kAssocCarryOverBytes = 4096;

class AssocReplyReader {
 public:
  // One read of at most `len` bytes into `buf`: the count, 0 when the peer closed, -1 on failure
  // with the socket error in *err.
  using ReadFn = std::function<long(char* buf, std::size_t len, int* err)>;

  // One read that waits at most `timeout_ms` of program time for data: as ReadFn, or
  // kAssocReadTimedOut when none came in that time.
  using TimedReadFn = std::function<long(char* buf, std::size_t len, int* err, uint32_t timeout_ms)>;
  static constexpr long kAssocReadTimedOut = -2;

  // Replies are awaited without limit.
  explicit AssocReplyReader(ReadFn read);
  // Each reply must be complete within `reply_timeout_ms` of program time from the call that
  // awaits it; otherwise that call ends as if the peer had closed, and timed_out() tells so.
  AssocReplyReader(TimedReadFn read, uint32_t reply_timeout_ms);

  // The next reply, zero-terminated in `out` (kAssocReplyBytes): its length; 0 when the peer
  // closed (or the reply did not come in time); -1 when a read failed (last_error() tells why). A
  // reply longer than kAssocReplyMax is handed out in pieces of that size, as a single read would
  // have cut it.
  long next(char* out);

  int keepalives() const { return keepalives_; }
  int last_error() const { return last_error_; }
  bool timed_out() const { return timed_out_; }

 private:
  void skip_between_replies();
  // Length of the complete reply at the start of the carried bytes; 0 when it is not complete.
  std::size_t complete_reply_length() const;
  long hand_out(std::size_t len, char* out);
  // The rest of a reply that was cut at kAssocReplyMax: how many of the held bytes belong to it.
  std::size_t cut_rest_length() const;

  TimedReadFn read_;
  uint32_t reply_timeout_ms_;
  std::array<char, kAssocCarryOverBytes> carry_{};
  std::size_t held_ = 0;
  // Bytes of a cut reply still to hand out; kCutRestUnknown while its end has not been seen.
  static constexpr std::size_t kCutRestUnknown = static_cast<std::size_t>(-1);
  std::size_t cut_rest_ = 0;
  int keepalives_ = 0;
  int last_error_ = 0;
  bool timed_out_ = false;
};

}  // namespace zelto::link
