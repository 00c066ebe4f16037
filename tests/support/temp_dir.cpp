/*
 * Gives each test a private temporary folder and builds a fake machine on one: ScopedMachine
 * points ZELTO_ROOT, HOME and LOCALAPPDATA into its folder and restores the caller's environment
 * when it is destroyed. The file helpers read and write whole files in binary mode.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX of this buffer in place, so the string must be writable
  // and end in exactly that pattern.
  std::string tmpl = (fs::temp_directory_path() / "zelto-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

namespace {
const char* const kVars[ScopedMachine::kVarCount] = {"ZELTO_ROOT",      "HOME",           "LOCALAPPDATA",
                                                     "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
// The XDG folders of whoever runs the tests would otherwise take the per-user files out of the
// machine folder: they are unset, and a test that wants them sets its own.
constexpr int kFirstUnset = 3;
}  // namespace

ScopedMachine::ScopedMachine() {
  // Each variable's presence and value are recorded so the destructor can restore exactly that
  // state, unsetting those that were absent.
  for (int i = 0; i < kVarCount; ++i) {
    if (const char* v = std::getenv(kVars[i])) {
      had_[i] = true;
      saved_[i] = v;
    }
  }
  // Creating AppData/Local also creates the home folder below the root.
  fs::create_directories(local_app_data());
  setenv("ZELTO_ROOT", root().c_str(), 1);
  setenv("HOME", home().c_str(), 1);
  setenv("LOCALAPPDATA", local_app_data().c_str(), 1);
  for (int i = kFirstUnset; i < kVarCount; ++i) unsetenv(kVars[i]);
}

ScopedMachine::~ScopedMachine() {
  for (int i = 0; i < kVarCount; ++i) {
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
