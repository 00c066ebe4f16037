#pragma once
// Groups of the machine's user database.
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform {

// The id of the named group; nullopt when there is no such group.
std::optional<gid_t> group_id_by_name(std::string_view name);

// Whether the user is a member of the group: as the primary group of its entry in the user
// database or as one of its supplementary groups. false for a user the database does not know.
bool user_in_group(uid_t uid, gid_t gid);

// Gives the file or folder to `group` (its owner stays; nullopt keeps its group) and sets its
// mode, in that order, so that the group's access never precedes the right group. 0 or an errno.
int hand_to_group(const std::string& path, std::optional<gid_t> group, unsigned mode);

// Why this process cannot reach `path` through the file modes: the first folder on the way (or
// the path itself) that refuses it, the group that folder lets in and the process's user, e.g.
// "/run/corvala/devices lets in root and the group corvala, and the user nobody is not in it".
// "" when the modes let the process through, or when no group could let it in.
std::string group_refusal(const std::string& path);

}  // namespace platform
