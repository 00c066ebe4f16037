#include "platform/os/user_groups.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

namespace platform {

namespace {
// Room for one entry of the user or group database, its member list included.
constexpr std::size_t kEntryBufferSize = 16384;
// Supplementary groups read at once; getgrouplist says how many there are when they do not fit.
constexpr int kFirstGroupCount = 64;
}  // namespace

std::optional<gid_t> group_id_by_name(std::string_view name) {
  std::string n(name);
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(kEntryBufferSize);
  if (getgrnam_r(n.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

bool user_in_group(uid_t uid, gid_t gid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(kEntryBufferSize);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  if (found->pw_gid == gid) return true;
  int count = kFirstGroupCount;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  for (gid_t g : groups) {
    if (g == gid) return true;
  }
  return false;
}

int hand_to_group(const std::string& path, std::optional<gid_t> group, unsigned mode) {
  if (group && chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) return errno;
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return errno;
  return 0;
}

}  // namespace platform
