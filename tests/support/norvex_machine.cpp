#include "tests/support/norvex_machine.h"

#include <filesystem>

namespace testing_support {

NorvexMachine::NorvexMachine() {
  std::filesystem::create_directories(local_app_data());
  user_settings("");
}

void NorvexMachine::add_bus_node(const std::string& hardware_id) {
  write_file(root() + "/run/corvala/devices/ROOT_SYSTEM_0001/node",
             "InterfaceClass={D35F7840-6A0C-11D2-B841-00C04FAD5171}\nHardwareID=" + hardware_id + "\n");
}

void NorvexMachine::machine_settings(const std::string& value_lines) {
  write_file(root() + "/etc/corvala/machine.reg",
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n" +
                 value_lines + "\n");
}

void NorvexMachine::user_settings(const std::string& value_lines) {
  write_file(home() + "/.config/corvala/user.reg",
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n" +
                 value_lines + "\n");
}

std::map<std::string, std::string> NorvexMachine::env() const {
  return {{"ZELTO_ROOT", root()},
          {"HOME", home()},
          {"LOCALAPPDATA", local_app_data()},
          // Unset: the runs of parallel tests must not meet in the runner's own per-user folders.
          {"XDG_CONFIG_HOME", ""},
          {"XDG_STATE_HOME", ""},
          {"XDG_RUNTIME_DIR", ""},
          {"ZELTO_UI_TRACE", trace_path()},
          {"ZELTO_TIME_SCALE", ""},
          {"ZELTO_FAULTS", ""}};
}

std::unique_ptr<ChildProcess> NorvexMachine::start(const std::vector<std::string>& args, int output,
                                                   std::map<std::string, std::string> extra_env,
                                                   const std::string& program) const {
  // Each run gets a network namespace of its own with only loopback up, so that runs in parallel
  // can all bind the program's fixed ports.
  std::vector<std::string> argv = {
      "/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto e = env();
  for (auto& [k, v] : extra_env) e[k] = v;
  return std::make_unique<ChildProcess>(argv, e, output_path(output));
}

}  // namespace testing_support
