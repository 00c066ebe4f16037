#include "platform/os/user_groups.h"

#include <fcntl.h>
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
// What the group's bits must hold for a folder to let its members through, and a file to let
// them connect or read.
constexpr mode_t kGroupSearch = S_IXGRP;

std::string group_name(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(kEntryBufferSize);
  if (getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::to_string(gid);
  return found->gr_name;
}

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(kEntryBufferSize);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return "uid " + std::to_string(uid);
  return found->pw_name;
}

// The path and each folder above it, the top first.
std::vector<std::string> path_and_parents(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || (path[at] == '/' && path[at - 1] != '/')) out.push_back(path.substr(0, at));
  }
  return out;
}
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

std::string group_refusal(const std::string& path) {
  for (const std::string& step : path_and_parents(path)) {
    struct stat st {};
    if (stat(step.c_str(), &st) != 0) return "";
    const int wanted = S_ISDIR(st.st_mode) ? X_OK : R_OK | W_OK;
    // The effective ids decide, as they do for the open or connect that failed.
    if (faccessat(AT_FDCWD, step.c_str(), wanted, AT_EACCESS) == 0) continue;
    if (errno != EACCES) return "";
    // Only a group that is let in could let this user in.
    if ((st.st_mode & kGroupSearch) == 0 && S_ISDIR(st.st_mode)) return "";
    return step + " lets in " + user_name(st.st_uid) + " and the group " + group_name(st.st_gid) + ", and the user " +
           user_name(geteuid()) + " is not in it";
  }
  return "";
}

}  // namespace platform
