#pragma once
// The debug console's command table: which line runs which command. A line runs the first row
// whose command text equals the line's leading characters (as many as the row compares), so a
// line that merely begins with a command runs it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "shell/debug_console_input.h"
#include "shell/debug_console_mirror.h"
#include "shell/shell_context.h"

namespace zelto::shell {

// What a command works with: the input for its further entries, the console, the mirror text and
// the run whose session it shows and plays with.
struct ConsoleIo {
  ConsoleInput& in;
  std::FILE* out;
  ConsoleMirror& mirror;
  const ShellContext& ctx;
};

enum class ConsoleOutcome { Continue, Quit };

struct ConsoleCommandRow;
using ConsoleCommand = ConsoleOutcome (*)(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);

struct ConsoleCommandRow {
  const char* text;
  std::size_t compared;  // leading characters of the line compared with `text`
  bool any_case;
  bool paired_only;
  // Mirror text when a paired-only command is typed while not paired (nullptr: none).
  const char* not_paired_mirror;
  ConsoleCommand run;
  // For the commands that only queue a HID request: its type (0: none) and what the console says.
  uint16_t request;
  const char* said;  // nullptr: nothing
};

std::span<const ConsoleCommandRow> console_commands();
// The row a line runs, or nullptr when the line is unknown.
const ConsoleCommandRow* find_console_command(std::string_view line);

// Runs one command line: the row's command, the not-paired answer, or the unknown answer.
ConsoleOutcome run_console_line(ConsoleIo& io, const std::string& line);

// Console output: printed as it stands and flushed, so a prompt without a line end shows.
void console_say(ConsoleIo& io, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelto::shell
