/*
 * Dispatches console lines through a fixed table of commands. find_console_command takes the first
 * row whose prefix matches the line. run_console_line refuses paired-only rows while the session
 * is not paired, and otherwise calls the row's handler with the row and the line. console_say
 * flushes after every write.
 */
#include "shell/debug_console_table.h"

#include <array>
#include <cstdarg>
#include <cstring>

#include "common/ascii_case.h"
#include "shell/debug_console_commands.h"
#include "shell/shell_namespace.h"
#include "softdev/hid/hid_queue.h"

namespace zelto::shell {

namespace {

constexpr const char* kNotPaired = "Not in Paired/Zelto Mode\n";
constexpr const char* kNotPairedLf = "\nNot in Paired/Zelto Mode\n";

// In the order lines are matched.
constexpr std::array<ConsoleCommandRow, 19> kCommands = {{
    {"quit", 4, false, false, nullptr, console_quit, 0, nullptr},
    {"runcom", 6, false, false, nullptr, console_runcom, 0, nullptr},
    {"signin", 6, false, true, kNotPairedLf, console_signin, signin_request, "Sign in report\n"},
    {"status", 5, true, false, nullptr, console_status, 0, nullptr},
    {"pairmode", 5, true, false, nullptr, console_pairmode, 0, nullptr},
    {"limited", 7, false, true, kNotPaired, console_limited, 0, "Sign in Limited\n"},
    {"debug", 5, false, false, nullptr, console_debug, 0, nullptr},
    {"dpad", 4, false, true, nullptr, console_dpad, keypad_entry, nullptr},
    {"hold", 4, false, true, kNotPaired, console_call_request, hold_call, "Hold request\n"},
    {"resume", 6, false, true, kNotPaired, console_call_request, resume_call, "Resume request\n"},
    {"end", 3, false, true, kNotPaired, console_call_request, end_call, nullptr},
    {"mute", 4, false, true, kNotPaired, console_call_request, mic_mute, nullptr},
    {"unmute", 6, false, true, kNotPaired, console_call_request, mic_unmute, nullptr},
    {"stopPBAck", 9, false, true, kNotPaired, console_stop_pb_ack, 0, nullptr},
    {"encryptIP", 8, false, false, nullptr, console_encrypt_ip, 0, nullptr},
    {"decrypt", 7, false, false, nullptr, console_decrypt, 0, nullptr},
    {"killTask", 8, false, false, nullptr, console_kill_task, 0, nullptr},
    {"setQoS", 6, false, false, nullptr, console_set_qos, 0, nullptr},
    {"doSSL", 5, false, false, nullptr, console_do_ssl, 0, nullptr},
}};

// Only the first compared characters count, and the line's trailing line feed never matters.
// "pairmode" compares 5, so "pairmXYZ" runs it; "end" compares 3, so "endless" runs end.
bool matches(const ConsoleCommandRow& row, std::string_view line) {
  // Like a comparison of C strings: a line shorter than the compared length differs.
  if (line.size() < row.compared) return false;
  return row.any_case ? equal_ignoring_ascii_case(line.substr(0, row.compared),
                                                  std::string_view(row.text).substr(0, row.compared))
                      : std::strncmp(line.data(), row.text, row.compared) == 0;
}

}  // namespace

std::span<const ConsoleCommandRow> console_commands() { return kCommands; }

// The first match wins, so an earlier row shadows any later row that shares its compared prefix.
const ConsoleCommandRow* find_console_command(std::string_view line) {
  for (const auto& row : kCommands) {
    if (matches(row, line)) return &row;
  }
  return nullptr;
}

void console_say(ConsoleIo& io, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(io.out, fmt, args);
  va_end(args);
  // The flush makes a prompt without a line feed appear before reading blocks.
  std::fflush(io.out);
}

ConsoleOutcome run_console_line(ConsoleIo& io, const std::string& line) {
  const ConsoleCommandRow* row = find_console_command(line);
  if (row == nullptr) {
    // A line read with its line feed prints an empty line after it; the record gets the line
    // exactly as read.
    console_say(io, "unknown: %s\n", line.c_str());
    io.mirror.append("unknown:");
    io.mirror.append(line);
    return ConsoleOutcome::Continue;
  }
  // A refused row always says kNotPaired on the console. The record gets the row's own text if it
  // has one: signin's starts with a line feed, and dpad records nothing.
  if (row->paired_only && !console_paired(io.ctx.device)) {
    console_say(io, "%s", kNotPaired);
    if (row->not_paired_mirror != nullptr) io.mirror.append(row->not_paired_mirror);
    return ConsoleOutcome::Continue;
  }
  return row->run(io, *row, line);
}

}  // namespace zelto::shell
