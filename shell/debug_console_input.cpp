/*
 * Reads standard input through platform::read_input in chunks of up to 512 bytes, with the stop
 * event watched during each read. peek and get hand out that input one character at a time.
 * read_line, read_number and read_word build on them. The last two skip leading white space and
 * then drop the rest of their line, so each entry consumes its whole line.
 */
#include "shell/debug_console_input.h"

#include <cctype>
#include <limits>

#include "platform/ui/console_input.h"

namespace zelto::shell {

namespace {

constexpr std::size_t kReadChunk = 512;
constexpr int kNoChar = -1;
constexpr int kDecimalBase = 10;

// The end marker counts as neither white space nor a digit, so loops over peek stop at the end of
// input.
bool is_white(int c) { return c != kNoChar && std::isspace(c) != 0; }
bool is_digit(int c) { return c != kNoChar && std::isdigit(c) != 0; }

}  // namespace

ConsoleInput::ConsoleInput(int fd, platform::Event stop) : fd_(fd), stop_(std::move(stop)) {}

int ConsoleInput::peek() {
  // The cast through unsigned char keeps bytes above 127 from colliding with kNoChar.
  if (at_ < pending_.size()) return static_cast<unsigned char>(pending_[at_]);
  if (ended_) return kNoChar;
  char buf[kReadChunk];
  std::size_t got = 0;
  const platform::InputResult result = platform::read_input(fd_, buf, sizeof buf, stop_, &got);
  if (result != platform::InputResult::Data) {
    // End, failure and stop alike: nothing more is read, so no line is ever taken twice.
    ended_ = true;
    stopped_ = result == platform::InputResult::Stopped;
    return kNoChar;
  }
  pending_.assign(buf, got);
  at_ = 0;
  return static_cast<unsigned char>(pending_[at_]);
}

int ConsoleInput::get() {
  const int c = peek();
  if (c != kNoChar) ++at_;
  return c;
}

void ConsoleInput::skip_white_space() {
  while (is_white(peek())) get();
}

void ConsoleInput::discard_line() {
  for (int c = get(); c != kNoChar && c != '\n'; c = get()) {
  }
}

bool ConsoleInput::read_line(std::string* line) {
  line->clear();
  while (line->size() < kConsoleLineMax) {
    const int c = get();
    if (c == kNoChar) break;
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // A last line without its line feed is still a line; after it the input has ended.
  return !line->empty();
}

std::optional<int32_t> ConsoleInput::read_number() {
  skip_white_space();
  bool negative = false;
  if (peek() == '-' || peek() == '+') negative = get() == '-';
  int64_t value = 0;
  bool digits = false;
  bool fits = true;
  while (is_digit(peek())) {
    digits = true;
    value = value * kDecimalBase + (get() - '0');
    // The limit is 2147483648, the magnitude of INT32_MIN. Past it, value is reset to 0 on each
    // further digit so the int64 cannot overflow. -2147483648 is kept, while 2147483648 passes
    // here but is refused below as positive.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) fits = false;
    if (!fits) value = 0;
  }
  discard_line();
  if (!digits || !fits) return std::nullopt;
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string ConsoleInput::read_word(std::size_t max) {
  skip_white_space();
  std::string word;
  while (word.size() < max && peek() != kNoChar && !is_white(peek())) word.push_back(static_cast<char>(get()));
  discard_line();
  return word;
}

}  // namespace zelto::shell
