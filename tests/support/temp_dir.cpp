#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zelto-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {
const char* const kVars[3] = {"ZELTO_ROOT", "HOME", "LOCALAPPDATA"};
}

ScopedMachine::ScopedMachine() {
  for (int i = 0; i < 3; ++i) {
    if (const char* v = std::getenv(kVars[i])) {
      had_[i] = true;
      saved_[i] = v;
    }
  }
  fs::create_directories(local_app_data());
  setenv("ZELTO_ROOT", root().c_str(), 1);
  setenv("HOME", home().c_str(), 1);
  setenv("LOCALAPPDATA", local_app_data().c_str(), 1);
}

ScopedMachine::~ScopedMachine() {
  for (int i = 0; i < 3; ++i) {
    if (had_[i]) setenv(kVars[i], saved_[i].c_str(), 1);
    else unsetenv(kVars[i]);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool file_exists(const std::string& path) { return fs::exists(path); }

}  // namespace testing_support
