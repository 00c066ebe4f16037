#include "link/transport/ssh_client.h"

#include <memory>
#include <mutex>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/ssh_command.h"
#include "link/transport/ssh_host_keys.h"
#include "platform/os/child_process.h"

namespace zelto::link {

namespace {

constexpr const char* kPlinkProtocolVariable = "PLINK_PROTOCOL";
constexpr const char* kPlinkProtocol = "ssh";
// The answer to the client's question whether to keep the phone's host key.
constexpr char kStoreHostKeyAnswer = 'y';
constexpr const char* kClientFatalPrefix = "FATAL ERROR:";

// The one client; the session thread starts and ends it, the exit path ends it after the
// sessions have ended.
std::mutex client_lock;
platform::ChildProcess ssh_client;

std::string password_file_path() { return "/dev/fd/" + std::to_string(kSshPasswordFd); }

// Each line of the client's output goes to the log; on first contact the reported host key is
// kept for the phone; the client's fatal errors are error lines.
std::function<void(const std::string&)> output_sink(const std::string& phone, bool first_contact) {
  auto scanner = std::make_shared<SshFingerprintScanner>();
  return [phone, first_contact, scanner](const std::string& line) {
    if (line.rfind(kClientFatalPrefix, 0) == 0) {
      log_err("output_sink", __LINE__, "SSH client: %s\n", line.c_str());
    } else {
      log_msg(ZELTO_DBG_INFO, "SSH client: %s\n", line.c_str());
    }
    if (!first_contact) return;
    if (auto fingerprint = scanner->feed(line)) {
      if (!ssh_pin_host_key(phone, *fingerprint)) {
        log_err("output_sink", __LINE__, "Could not keep the SSH host key of %s\n", phone.c_str());
      }
    }
  };
}

void close_pipe(platform::Pipe* p) {
  platform::close_fd(&p->read_fd);
  platform::close_fd(&p->write_fd);
}

}  // namespace

bool terminate_ssh_client() {
  std::lock_guard guard(client_lock);
  return ssh_client.kill_and_reap();
}

int create_ssh_tunnel(PairingSession& pairing, const Settings& config, uint32_t phone_addr_be, uint16_t port_be) {
  const std::string phone = ssh_dotted(phone_addr_be);
  pairing.set_phone_ip_text(phone);

  platform::Pipe answer;
  if (platform::Dword err = platform::create_pipe(&answer)) {
    LOG_ERR("CreatePipe() is failed (%d)\n", static_cast<int>(err));
    return 0;
  }
  // The password travels through a pipe the client reads as a file: it never shows on a command
  // line. The pipe holds it whole before the client starts.
  platform::Pipe password;
  platform::Dword err = platform::create_pipe(&password);
  if (err == 0) {
    const std::string secret = ssh_password_setting();
    err = platform::write_all(password.write_fd, secret.data(), secret.size());
    platform::close_fd(&password.write_fd);
  }
  if (err != 0) {
    LOG_ERR("CreatePipe() is failed (%d)\n", static_cast<int>(err));
    close_pipe(&answer);
    close_pipe(&password);
    return 0;
  }

  const auto* port_bytes = reinterpret_cast<const unsigned char*>(&port_be);
  const uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  const std::string pin = ssh_pinned_host_key(phone);

  platform::ChildSpec spec;
  spec.path = ssh_client_path(config);
  spec.args = ssh_tunnel_args(phone, port, pin, password_file_path());
  spec.env = platform::environment_with(kPlinkProtocolVariable, kPlinkProtocol);
  spec.fds = {{0, answer.read_fd}, {kSshPasswordFd, password.read_fd}};
  spec.on_output_line = output_sink(phone, pin.empty());

  std::lock_guard guard(client_lock);
  err = ssh_client.start(spec);
  pairing.ssh_process_started.store(err == 0 ? 1 : 0);
  platform::close_fd(&answer.read_fd);
  platform::close_fd(&password.read_fd);
  if (err != 0) {
    LOG_ERR("Create process failed (%d)\n", static_cast<int>(err));
    close_pipe(&answer);
    return 0;
  }
  const pid_t pid = ssh_client.pid();
  log_msg(ZELTO_DBG_WRN, "Creating an SSH tunnel (process: %p id: %d)\n",
          // The process is shown as the handle the line names. NOLINTNEXTLINE(performance-no-int-to-ptr)
          reinterpret_cast<void*>(static_cast<intptr_t>(pid)), static_cast<int>(pid));

  err = platform::write_all(answer.write_fd, &kStoreHostKeyAnswer, 1);
  // Nothing more is written: the end of input makes any further question end the client
  // instead of leaving it waiting.
  platform::close_fd(&answer.write_fd);
  if (err != 0) {
    LOG_ERR("WriteFile (SSH) failed (%d)\n", static_cast<int>(err));
    return 0;
  }
  if (platform::Dword perr = platform::raise_priority_above_normal(pid)) {
    LOG_ERR("SetPriorityClass (SSH) is failed (%d)\n", static_cast<int>(perr));
  }
  return 1;
}

}  // namespace zelto::link
