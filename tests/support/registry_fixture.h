#pragma once
// Writes machine and per-user registry files for a test machine folder.
#include <string>

#include "tests/support/temp_dir.h"

namespace testing_support {

// Lines such as "\"LOG_LEVEL\"=dword:00000003" under the program's machine key.
void write_machine_settings(const ScopedMachine& m, const std::string& value_lines);
// The per-user key with these value lines (the key exists even when `value_lines` is empty).
void write_user_settings(const ScopedMachine& m, const std::string& value_lines);
std::string machine_registry_path(const ScopedMachine& m);
std::string user_registry_path(const ScopedMachine& m);

}  // namespace testing_support
