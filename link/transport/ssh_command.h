#pragma once
// The SSH client's command: which program, and its arguments for a tunnel from 127.0.0.1:6000 to
// the phone's control port, logged in as the phone's SSH account.
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "link/link_namespace.h"

namespace zelto::link {

inline constexpr const char* kSshAccount = "Vantile";
inline constexpr uint16_t kSshLocalPort = 6000;
inline constexpr uint16_t kSshServerPort = 22;
inline constexpr const char* kSshClientName = "plink";
inline constexpr const char* kSshClientFallback = "/usr/bin/plink";
// The descriptor number the password pipe has in the client.
inline constexpr int kSshPasswordFd = 3;
inline constexpr const char* kSshPasswordSetting = "SSH_PASSWORD";
inline constexpr const char* kSshDefaultPassword = "Rk#dw7Tn9Pz";

// "a.b.c.d" of an address in network order.
std::string ssh_dotted(uint32_t addr_be);

// The client program: "plink" in `config`'s install folder (the executable's folder when the
// install path is empty or relative) when it is there and executable, else the system's.
std::string ssh_client_path(const Settings& config);

// Arguments after the program name. `pinned_host_key` empty: first contact, the client asks
// whether to keep the host key; otherwise only that key is accepted and nothing is asked. The
// password is read from the file `password_file`, never from the command line.
std::vector<std::string> ssh_tunnel_args(const std::string& phone_dotted, uint16_t control_port,
                                         const std::string& pinned_host_key, const std::string& password_file);

// The SSH_PASSWORD setting (machine key), or the default when it is missing or unreadable.
std::string ssh_password_setting();

}  // namespace zelto::link
