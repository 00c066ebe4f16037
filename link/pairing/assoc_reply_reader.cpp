/*
 * Splits the phone's byte stream into replies. Bytes from the read function gather in carry_. Each
 * next() call first finishes any reply that was cut at kAssocReplyMax. It then drops bytes before
 * the next '<' and hands out one complete document if one is held. Only when neither applies does
 * it read again. A document is complete at its root's end tag, at an empty-element root, or where
 * a new '<?xml' begins. hand_out() shifts the remaining bytes to the front, so carry_ always
 * starts at the oldest byte not yet returned.
 */
#include "link/pairing/assoc_reply_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/os/win_types.h"

namespace zelto::link {

namespace {

constexpr std::string_view kDeclarationOpen = "<?";
constexpr std::string_view kDeclarationClose = "?>";
constexpr std::string_view kEndTagOpen = "</";
constexpr std::string_view kNextDeclaration = "<?xml";
constexpr std::string_view kWhitespace = " \t\r\n";
// One read takes at most what a single reply may hold.
constexpr std::size_t kReadMax = kAssocReplyMax;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

}  // namespace

void AssocReplyReader::skip_between_replies() {
  std::size_t skip = 0;
  // If no '<' is held, every held byte is dropped.
  while (skip < held_ && carry_[skip] != '<') {
    // Line ends after a document are its own; anything else between documents is a keep-alive.
    if (kWhitespace.find(carry_[skip]) == std::string_view::npos) ++keepalives_;
    ++skip;
  }
  if (skip == 0) return;
  std::memmove(carry_.data(), carry_.data() + skip, held_ - skip);
  held_ -= skip;
}

std::size_t AssocReplyReader::complete_reply_length() const {
  const std::string_view text(carry_.data(), held_);
  std::size_t at = 0;
  // Example: for '<?xml ...?>\n<Reply>', `at` lands on the '<' of Reply. Without a declaration,
  // the root is expected at offset 0, where skip_between_replies left a '<'.
  if (text.substr(0, kDeclarationOpen.size()) == kDeclarationOpen) {
    const std::size_t close = text.find(kDeclarationClose);
    if (close == std::string_view::npos) return 0;
    at = text.find_first_not_of(kWhitespace, close + kDeclarationClose.size());
    if (at == std::string_view::npos || text[at] != '<') return 0;
  }
  std::size_t name_end = at + 1;
  while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
  // A name that runs to the end of the held bytes may still grow, so the reply is not complete
  // yet.
  if (name_end >= text.size()) return 0;
  const std::string_view root = text.substr(at + 1, name_end - at - 1);

  // A root written as an empty-element tag is the whole document.
  const std::size_t tag_close = text.find('>', name_end);
  if (tag_close == std::string_view::npos) return 0;
  std::size_t end = 0;
  // Example: '<Ack/>' ends at its '>', which gives length 6.
  if (tag_close > 0 && text[tag_close - 1] == '/') {
    end = tag_close + 1;
  } else {
    std::string end_tag;
    end_tag.append(kEndTagOpen).append(root).append(">");
    const std::size_t found = text.find(end_tag, tag_close);
    if (found != std::string_view::npos) end = found + end_tag.size();
  }
  // A new document before this one's end cuts it there: the phone gave up on the first.
  const std::size_t next_decl = text.find(kNextDeclaration, 1);
  if (next_decl != std::string_view::npos && (end == 0 || next_decl < end)) return next_decl;
  if (end == 0) return 0;
  // A line feed right after the end tag goes out with the reply.
  if (end < text.size() && text[end] == '\n') ++end;
  return end;
}

long AssocReplyReader::hand_out(std::size_t len, char* out) {
  std::memcpy(out, carry_.data(), len);
  out[len] = '\0';
  std::memmove(carry_.data(), carry_.data() + len, held_ - len);
  held_ -= len;
  return static_cast<long>(len);
}

std::size_t AssocReplyReader::cut_rest_length() const {
  // A known remainder is capped at what is held now. The rest comes in later calls.
  if (cut_rest_ != kCutRestUnknown) return std::min(cut_rest_, held_);
  // Its end is unknown: it runs up to the next document's declaration.
  const std::string_view text(carry_.data(), held_);
  const std::size_t next_decl = text.find(kNextDeclaration);
  return next_decl == std::string_view::npos ? held_ : next_decl;
}

AssocReplyReader::AssocReplyReader(ReadFn read)
    : read_([read = std::move(read)](char* buf, std::size_t len, int* err, uint32_t) { return read(buf, len, err); }),
      reply_timeout_ms_(platform::kInfinite) {}

AssocReplyReader::AssocReplyReader(TimedReadFn read, uint32_t reply_timeout_ms)
    : read_(std::move(read)), reply_timeout_ms_(reply_timeout_ms) {}

long AssocReplyReader::next(char* out) {
  const bool bounded = reply_timeout_ms_ != platform::kInfinite;
  const uint64_t deadline_ms = bounded ? platform::tick_ms() + reply_timeout_ms_ : 0;
  for (;;) {
    // A cut reply is finished before anything else. With its end unknown, each piece runs to the
    // next '<?xml', or takes all held bytes if none is held.
    if (cut_rest_ > 0 && held_ > 0) {
      const std::size_t rest = cut_rest_length();
      const std::size_t len = std::min(rest, kAssocReplyMax);
      // Example: a known remainder of 1500 goes out as 1023 and then 477. An unknown remainder
      // becomes 0 only once the next declaration is held and this piece reaches it.
      if (cut_rest_ != kCutRestUnknown) {
        cut_rest_ -= len;
      } else if (rest < held_ && len == rest) {
        cut_rest_ = 0;  // the next document starts right after this piece
      }
      if (len > 0) return hand_out(len, out);
    }
    if (cut_rest_ == 0) {
      skip_between_replies();
      const std::size_t complete = complete_reply_length();
      // Example: a complete reply of 2500 bytes goes out as 1023 now, and cut_rest_ becomes 1477.
      if (complete > kAssocReplyMax) {
        cut_rest_ = complete - kAssocReplyMax;
        return hand_out(kAssocReplyMax, out);
      }
      if (complete > 0) return hand_out(complete, out);
      // Held bytes that fill a whole reply without an end are handed out as a first piece. The
      // piece's end is then looked for at the next declaration.
      if (held_ >= kAssocReplyMax) {
        cut_rest_ = kCutRestUnknown;
        return hand_out(kAssocReplyMax, out);
      }
    }

    // room never exceeds the free space in carry_, so one read cannot overflow it.
    const std::size_t room = std::min(kReadMax, carry_.size() - held_);
    int err = 0;
    uint32_t wait_ms = platform::kInfinite;
    if (bounded) {
      const uint64_t now = platform::tick_ms();
      // The wait shrinks with each read, so the whole reply is bounded by the timeout, not each
      // read. Past the deadline, the read is asked to wait 0 ms.
      wait_ms = static_cast<uint32_t>(deadline_ms > now ? deadline_ms - now : 0);
    }
    const long n = read_(carry_.data() + held_, room, &err, wait_ms);
    // Without a deadline, a -2 falls through and is treated as a failure.
    if (n == kAssocReadTimedOut && bounded) {
      timed_out_ = true;
      return 0;
    }
    if (n < 0) {
      last_error_ = err;
      return -1;
    }
    if (n == 0) return 0;
    // The count is capped at room in case the read function reports more than it was given.
    held_ += static_cast<std::size_t>(std::min<long>(n, static_cast<long>(room)));
  }
}

}  // namespace zelto::link
