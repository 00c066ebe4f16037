// The debug console's TLS test ("doSSL"): a connection of its own, beside the session's link.
#include <cctype>
#include <cstdlib>

#include "common/run.h"
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/tls_link.h"
#include "link/transport/tls_transport.h"
#include "shell/debug_console_commands.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace {

constexpr std::size_t kCommandChars = 5;  // "doSSL"
constexpr int kDecimalBase = 10;

}  // namespace

TlsTestTarget parse_tls_test_target(const std::string& line, const std::string& default_host) {
  TlsTestTarget target{default_host, kTlsTestDefaultPort};
  std::size_t sep = line.find(':');
  if (sep == std::string::npos) sep = line.find(' ');
  if (sep == std::string::npos) return target;
  if (sep > kCommandChars) target.host = line.substr(kCommandChars, sep - kCommandChars);
  const std::string port_text = line.substr(sep + 1, kTlsTestPortTextMax);
  uint16_t port = 0;
  for (char c : port_text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) break;
    port = static_cast<uint16_t>(port * kDecimalBase + (c - '0'));
  }
  target.port = port;
  return target;
}

// The test never touches the session's socket, TLS objects or phone address: it has a socket and
// a TlsLink of its own whose watchdog kicks only that socket, and it frees all of them before the
// console prompts again. The library calls themselves still go through ctl_link_lock.
ConsoleOutcome console_do_ssl(ConsoleIo& io, const ConsoleCommandRow&, const std::string& line) {
  const TlsTestTarget target = parse_tls_test_target(line, io.ctx.run.settings.TLS_TEST_HOST);
  const int result = tls_test_connection(io.ctx.run, io.ctx.pairing.tls_link(), target.host, target.port);
  if (result == kTlsConnected) {
    console_say(io, "TLS: Connection successful with %s:%d\n", target.host.c_str(), static_cast<int>(target.port));
  } else {
    console_say(io, "TLS: Error creating TLS connection with %s:%d\n", target.host.c_str(),
                static_cast<int>(target.port));
  }
  return ConsoleOutcome::Continue;
}

}  // namespace zelto::shell
