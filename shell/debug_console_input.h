#pragma once
// What the debug console reads: command lines cut to the console's line buffer, and the entries
// some commands ask for (a number, a word), read from standard input as the C runtime's formatted
// reads would take them, with the rest of the entry's line thrown away.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/os/event.h"

namespace zelto::shell {

// A command line is read into a 64-byte buffer: at most 63 characters, through the line feed
// when it fits; a longer line comes as several command lines.
inline constexpr std::size_t kConsoleLineMax = 63;

class ConsoleInput {
 public:
  // Reads `fd` until `stop` is signalled.
  ConsoleInput(int fd, platform::Event stop);

  // The next command line; false once the input has ended, failed or was stopped.
  bool read_line(std::string* line);
  // A signed 32-bit decimal number after any white space (line feeds included), then the rest of
  // its line is thrown away. nullopt when the entry is not such a number (or the input ended).
  std::optional<int32_t> read_number();
  // A blank-delimited word after any white space, of which at most `max` characters are kept; the
  // rest of its line is thrown away. Empty only when the input ended.
  std::string read_word(std::size_t max);
  // Whether the input has ended, failed or was stopped: nothing more will come.
  bool ended() const { return ended_; }
  // Whether it ended because the thread was asked to stop.
  bool stopped() const { return stopped_; }

 private:
  // The next character without taking it; -1 when none will come.
  int peek();
  int get();
  void skip_white_space();
  void discard_line();

  int fd_;
  platform::Event stop_;
  std::string pending_;
  std::size_t at_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace zelto::shell
