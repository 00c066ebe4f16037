#include "link/transport/ssh_command.h"

#include <cstdio>

#include "common/settings.h"
#include "link/link_namespace.h"
#include "platform/os/child_process.h"
#include "platform/os/registry.h"

namespace zelto::link {

namespace {
// A string value of at most this many bytes with its terminating zero.
constexpr std::size_t kPasswordBytes = 256;
}  // namespace

std::string ssh_dotted(uint32_t addr_be) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr_be);
  // Sixteen bytes: the longest dotted text plus its terminating zero.
  char text[sizeof "255.255.255.255"];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

std::string ssh_client_path(const Settings& config) {
  std::string path = install_folder(config) + kSshClientName;
  if (platform::is_executable_file(path)) return path;
  return kSshClientFallback;
}

std::vector<std::string> ssh_tunnel_args(const std::string& phone_dotted, uint16_t control_port,
                                         const std::string& pinned_host_key, const std::string& password_file) {
  std::vector<std::string> args = {"-ssh", "-v"};
  if (!pinned_host_key.empty()) {
    args.insert(args.end(), {"-batch", "-hostkey", pinned_host_key});
  }
  args.push_back(std::string(kSshAccount) + "@" + phone_dotted);
  args.insert(args.end(), {"-pwfile", password_file, "-N", "-L"});
  args.push_back(std::to_string(kSshLocalPort) + ":" + phone_dotted + ":" + std::to_string(control_port));
  return args;
}

std::string ssh_password_setting() {
  char buf[kPasswordBytes] = {};
  // One byte is kept back so the text always ends with a zero, even when the value fills the size
  // given.
  platform::Dword size = sizeof buf - 1;
  platform::Dword type = 0;
  long res = platform::reg_get_value(platform::Hive::LocalMachine, kConfigKeyNoSlash, kSshPasswordSetting,
                                     platform::kRrfRtRegSz, &type, buf, &size);
  // Any nonzero result falls back to the default, whether the value is missing or the key is.
  if (res != 0) return kSshDefaultPassword;
  return buf;
}

}  // namespace zelto::link
