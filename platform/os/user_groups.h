#pragma once
// Groups of the machine's user database.
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace platform {

// The id of the named group; nullopt when there is no such group.
std::optional<gid_t> group_id_by_name(std::string_view name);

}  // namespace platform
