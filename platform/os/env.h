#pragma once
// Environment variables (GetEnvironmentVariable).
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> get_env(const char* name);

}  // namespace platform
