#include "platform/os/user_groups.h"

#include <grp.h>

#include <string>
#include <vector>

namespace platform {

std::optional<gid_t> group_id_by_name(std::string_view name) {
  std::string n(name);
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(n.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace platform
