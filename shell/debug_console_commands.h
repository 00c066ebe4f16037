#pragma once
// The debug console's commands (rows of the command table).
#include <cstdint>
#include <string>

#include "shell/debug_console_table.h"
#include "softdev/soft_device.h"

namespace zelto::shell {

ConsoleOutcome console_quit(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_runcom(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_signin(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_status(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_pairmode(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_limited(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_debug(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_dpad(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
// hold, resume, end, mute, unmute: queue the row's request and say the row's text.
ConsoleOutcome console_call_request(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_stop_pb_ack(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_encrypt_ip(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_decrypt(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_kill_task(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_set_qos(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);
ConsoleOutcome console_do_ssl(ConsoleIo& io, const ConsoleCommandRow& row, const std::string& line);

// The TLS test's target as the line gives it.
inline constexpr uint16_t kTlsTestDefaultPort = 5061;
inline constexpr std::size_t kTlsTestPortTextMax = 15;
struct TlsTestTarget {
  std::string host;
  uint16_t port = kTlsTestDefaultPort;  // a longer number keeps its low 16 bits
};
TlsTestTarget parse_tls_test_target(const std::string& line, const std::string& default_host);

// Whether `device`'s session counts as paired for the console (PAIRED or ZELTO_MODE).
bool console_paired(const SoftDevice& device);

}  // namespace zelto::shell
