/*
 * Writes registry-export text files for a test machine: machine settings under its root, user
 * settings under its home. Each file holds a header line, one fixed key and the caller's value
 * lines verbatim.
 */
#include "tests/support/registry_fixture.h"

namespace testing_support {

std::string machine_registry_path(const ScopedMachine& m) { return m.root() + "/etc/corvala/machine.reg"; }
std::string user_registry_path(const ScopedMachine& m) { return m.home() + "/.config/corvala/user.reg"; }

void write_machine_settings(const ScopedMachine& m, const std::string& value_lines) {
  // Header, blank line, key line, then the value lines; when value_lines is empty the key still
  // appears.
  write_file(machine_registry_path(m),
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n" +
                 value_lines + "\n");
}

void write_user_settings(const ScopedMachine& m, const std::string& value_lines) {
  write_file(user_registry_path(m),
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n" +
                 value_lines + "\n");
}

}  // namespace testing_support
