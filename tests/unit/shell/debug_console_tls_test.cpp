// The debug console's TLS test ("doSSL"): the target the line names, and real connections to
// openssl s_server with the trusted CA, beside a session link that must stay untouched.
#include <gtest/gtest.h>

#include <string>

#include "link/pairing/pairing_session.h"
#include "platform/os/clock.h"
#include "shell/config.h"
#include "shell/debug_console_commands.h"
#include "tests/support/settings_scope.h"
#include "tests/support/tls_session_fixture.h"
#include "tests/unit/shell/debug_console_run.h"

using namespace zelto::link;
using namespace zelto::shell;

namespace {

using debug_console_test::run_console;

TEST(DebugConsoleTlsTarget, HostAndPortAsTheLineGivesThem) {
  struct Case {
    const char* line;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"doSSL\n", "default", 5061},
      {"doSSL", "default", 5061},
      {"doSSL:6000\n", "default", 6000},
      {"doSSL 5061\n", "default", 5061},
      {"doSSL 6001\n", "default", 6001},
      {"doSSL127.0.0.2:7000\n", "127.0.0.2", 7000},
      // The blank after the command is part of the host when a colon follows.
      {"doSSL 127.0.0.2:7000\n", " 127.0.0.2", 7000},
      // Without a colon the first blank separates: here the host stays the default.
      {"doSSL 127.0.0.2 7000\n", "default", 127},
      {"doSSLhost\n", "default", 5061},
      {"doSSL:\n", "default", 0},
      {"doSSL:x12\n", "default", 0},
      {"doSSLh:12x\n", "h", 12},
      // At most 15 characters of port text.
      {"doSSL:000000000000006000\n", "default", 6},
      {"doSSL:000000000006000\n", "default", 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const TlsTestTarget t = parse_tls_test_target(c.line, "default");
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
}

class DebugConsoleTlsTest : public testing_support::TlsSessionTest {};

TEST_F(DebugConsoleTlsTest, ConnectsToTheDefaultHostAndATypedOneAndFreesEverything) {
  auto server = start_server(pki().good);
  const std::string port = std::to_string(server->port());
  settings_->TLS_TEST_HOST = "127.0.0.1";
  pairing_session_->set_phone_ip_text("192.0.2.7");

  auto r = run_console("doSSL:" + port + "\n");
  EXPECT_EQ(r.out, "# TLS: Connection successful with 127.0.0.1:" + port + "\n# ") << log_.text();
  EXPECT_EQ(r.mirror, "");

  server = start_server(pki().good);
  const std::string port2 = std::to_string(server->port());
  settings_->TLS_TEST_HOST = "";
  r = run_console("doSSL127.0.0.1:" + port2 + "\n");
  EXPECT_EQ(r.out, "# TLS: Connection successful with 127.0.0.1:" + port2 + "\n# ") << log_.text();

  // The session's link was never involved.
  EXPECT_EQ(pairing_session_->phone_ip_text(), "192.0.2.7");
  EXPECT_FALSE(pairing_session_->ctl_socket.attached());
  // The test freed its context: the session's own set-up is not refused as a second one.
  EXPECT_EQ(log_.count("TLS: SSL context already exist"), 0);
  EXPECT_EQ(log_.count("TLS: cleanupTLS"), 2);
}

TEST_F(DebugConsoleTlsTest, RefusedChainAndNothingListeningAreErrors) {
  auto server = start_server(pki().other_ca);
  const std::string port = std::to_string(server->port());
  settings_->TLS_TEST_HOST = "127.0.0.1";
  auto r = run_console("doSSL:" + port + "\n");
  EXPECT_EQ(r.out, "# TLS: Error creating TLS connection with 127.0.0.1:" + port + "\n# ");
  server->kill();

  // Nothing listens now: four connect attempts, each followed by its pause (program time).
  platform::ManualClock clock;
  platform::set_clock(&clock);
  r = run_console("doSSL:" + port + "\n");
  platform::set_clock(nullptr);
  EXPECT_EQ(r.out, "# TLS: Error creating TLS connection with 127.0.0.1:" + port + "\n# ");
  EXPECT_EQ(log_.count("TLS: TCP connection failed, Connection refused"), 4);
  EXPECT_EQ(log_.count("TLS: cleanupTLS"), 2);
}

}  // namespace
