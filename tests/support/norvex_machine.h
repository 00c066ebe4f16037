#pragma once
// A machine folder for one run of the real norvex program.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class NorvexMachine {
 public:
  NorvexMachine();
  std::string root() const { return dir_ / "machine"; }
  std::string home() const { return dir_ / "home"; }
  std::string local_app_data() const { return home() + "/AppData/Local"; }
  std::string log_path() const { return local_app_data() + "/corvala/Corvala Zelto Vevivuzir/corvala_Zelto_log.txt"; }
  std::string trace_path() const { return dir_ / "ui.trace"; }
  std::string output_path(int n = 0) const { return dir_ / ("out" + std::to_string(n) + ".txt"); }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  // The bus driver's node, present or not.
  void add_bus_node(const std::string& hardware_id = "root\\usbipenum");
  // Value lines under the machine key, e.g. "\"LOG_LEVEL\"=dword:00000000".
  void machine_settings(const std::string& value_lines);
  void user_settings(const std::string& value_lines);

  std::map<std::string, std::string> env() const;
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {}, int output = 0,
                                      std::map<std::string, std::string> extra_env = {},
                                      const std::string& program = NORVEX_BIN) const;

 private:
  TempDir dir_;
};

}  // namespace testing_support
