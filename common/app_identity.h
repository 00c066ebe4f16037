#pragma once
// Who the program is: the version it shows and tells the phone, and its folder under the user's
// LOCALAPPDATA, where the log and the files shared with the UC client probe live.
#include <cstddef>

namespace zelto::common {

inline constexpr const char* kAppVersion = "4.4.0.0";
inline constexpr const char* kLogFolder = "corvala/Corvala Zelto Vevivuzir";
// LOCALAPPDATA is copied into a 511-character buffer with every backslash doubled.
inline constexpr std::size_t kLocalAppDataLimit = 511;
// The group of the app's users: besides root, the only accounts that reach the service's socket
// and the exported device. Each program reads its name from this string value of the machine key.
inline constexpr const char* kUsersGroupValue = "USERS_GROUP";
inline constexpr const char* kDefaultUsersGroup = "corvala";

}  // namespace zelto::common
