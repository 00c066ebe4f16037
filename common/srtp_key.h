#pragma once
// Size of an SRTP master key with its salt: a 16-octet key followed by a 14-octet salt.
#include <cstddef>

namespace zelto::common {

inline constexpr std::size_t kSrtpKeyOctets = 30;

}  // namespace zelto::common
