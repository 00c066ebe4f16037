#pragma once
// Where checkSSH_get_pc_ip_address reads the TCP table (the kernel's by default; tests point it at
// a file of their own).
#include <string>

namespace zelto::link {

void set_ssh_tcp_table_path(const std::string& path);
std::string ssh_tcp_table_path();

}  // namespace zelto::link
