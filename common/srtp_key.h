#pragma once
// Size of an SRTP master key with its salt: a 16-octet key followed by a 14-octet salt.
#include <cstddef>

inline constexpr std::size_t kSrtpKeyOctets = 30;
