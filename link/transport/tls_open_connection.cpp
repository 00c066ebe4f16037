// The TCP connection under a TLS link: up to four attempts one second apart.
#include <cerrno>
#include <cstdint>

#include "common/log.h"
#include "common/program.h"
#include "link/link_namespace.h"
#include "link/transport/tls_link.h"
#include "platform/net/tcp_connect.h"

namespace zelto::link {

namespace {

constexpr int kConnectAttempts = 4;
constexpr uint32_t kConnectRetryWaitMs = 1000;

// How each connect failure is reported; the texts keep the names the phone's engineers know.
struct ConnectFailureLine {
  int err;
  bool information;  // an information line of level 3 instead of an error line
  const char* text;
};

constexpr ConnectFailureLine kConnectFailureLines[] = {
    {EAGAIN, true, "TLS: TCP connection failed, Resource temporarily unavailable\n"},
    {EINPROGRESS, false, "TLS: TCP connection failed, Operation now in progress.\n"},
    {ENETUNREACH, false, "TLS: TCP connection failed, No route to host\n"},
    {EHOSTUNREACH, false, "TLS: TCP connection failed, No route to host\n"},
    {EISCONN, false, "TLS: TCP connection failed, Socket is already connected.\n"},
    {ETIMEDOUT, false, "TLS: TCP connection failed, Connection timed out\n"},
    {ECONNREFUSED, false, "TLS: TCP connection failed, Connection refused\n"},
};

void log_connect_failure(int err) {
  for (const auto& line : kConnectFailureLines) {
    if (line.err != err) continue;
    if (line.information) log_msg(ZELTO_DBG_INFO, "%s", line.text);
    else log_err("OpenConnection", __LINE__, "%s", line.text);
    return;
  }
  log_err("OpenConnection", __LINE__, "TLS: TCP connection failed, error(%d)\n", err);
}

}  // namespace

int TlsLink::open_connection(Program& program, const std::string& host, uint16_t port) {
  socket_.close();
  uint32_t addr = 0;
  if (!platform::resolve_ipv4(host, &addr)) {
    log_err("OpenConnection", __LINE__, "TLS: failed to resolve the host(%s)\n", host.c_str());
    addr = platform::ipv4_from_text(host);
  }
  int err = 0;
  const int fd = platform::tcp_socket(&err);
  if (fd < 0) {
    log_err("OpenConnection", __LINE__, "TLS:failed to create socket, err(%d)\n", err);
    return -1;
  }
  socket_.attach(fd);

  for (int attempt = 1;; ++attempt) {
    err = platform::tcp_connect(fd, addr, port);
    if (err == 0) return 0;
    log_connect_failure(err);
    if (err == EISCONN) return -1;
    log_err("OpenConnection", __LINE__, "TLS: TCP connection with DeskPhone, err(%u), waiting for TLS server %d sec\n",
            static_cast<unsigned>(err), attempt);
    // A stop ends the wait at once; the Exit command's flag then ends the attempts.
    program.pause(kConnectRetryWaitMs);
    if (attempt >= kConnectAttempts) return -1;
    if (program.exit_requested.load() != 0) return -1;
  }
}

}  // namespace zelto::link
