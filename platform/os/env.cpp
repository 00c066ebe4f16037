/*
 * Reads one environment variable, telling an unset variable (nullopt) apart from an empty one.
 */
#include "platform/os/env.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace platform
