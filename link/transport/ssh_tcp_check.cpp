/*
 * Decides whether the SSH client's connection to the phone exists by scanning a TCP table for a
 * row to port 22 of the phone's address. In the store mode it also records that row's local
 * address as the PC's address in the pairing session. The table's path is shared state, set and
 * read under its own lock so tests can redirect it.
 */
#include "link/transport/ssh_tcp_check.h"

#include <mutex>
#include <vector>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/ssh_client.h"
#include "link/transport/ssh_command.h"
#include "platform/net/tcp_table.h"

namespace zelto::link {

namespace {
std::mutex table_path_lock;
// Guarded by table_path_lock, since the setter may run while a check reads it.
std::string table_path = platform::kKernelTcpTable;
}  // namespace

void set_ssh_tcp_table_path(const std::string& path) {
  std::lock_guard guard(table_path_lock);
  table_path = path;
}

std::string ssh_tcp_table_path() {
  std::lock_guard guard(table_path_lock);
  return table_path;
}

int checkSSH_get_pc_ip_address(PairingSession& pairing, uint32_t phone_ip_be, int mode) {
  // Both sides of the match go through ssh_dotted, so the text comparison holds exactly when the
  // address bytes match.
  const std::string phone = ssh_dotted(phone_ip_be);
  if (mode == kSshCheckStorePcIp) log_msg(ZELTO_DBG_WRN, "** Remote IP is %s\n", phone.c_str());

  std::vector<platform::TcpRow> rows;
  if (platform::Dword err = platform::read_tcp_table(ssh_tcp_table_path(), &rows)) {
    // An unreadable table counts as a connection on its way, so the caller keeps trying.
    LOG_ERR("\tGetTcpTable failed with %d\n", static_cast<int>(err));
    return kSshConnectionFound;
  }
  // The first matching row wins, whatever its state, so a connection still being opened counts as
  // found.
  for (const platform::TcpRow& row : rows) {
    if (row.remote_port != kSshServerPort || ssh_dotted(row.remote_addr) != phone) continue;
    if (mode == kSshCheckStorePcIp) {
      pairing.pc_ip.store(row.local_addr);
    } else {
      log_msg(ZELTO_DBG_WRN, "Found the entry to DeskPhone. dwState = %d\n", static_cast<int>(row.state));
    }
    return kSshConnectionFound;
  }
  LOG_ERR("No Routable entry found to DeskPhone. Reconfiguring the SSH\n");
  // The caller reads this as the tunnel being gone and sets it up again.
  return kSshConnectionMissing;
}

}  // namespace zelto::link
