#pragma once
// Groups of the machine's user database.
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace platform {

// The id of the named group; nullopt when there is no such group.
std::optional<gid_t> group_id_by_name(std::string_view name);

// Whether the user is a member of the group: as the primary group of its entry in the user
// database or as one of its supplementary groups. false for a user the database does not know.
bool user_in_group(uid_t uid, gid_t gid);

}  // namespace platform
