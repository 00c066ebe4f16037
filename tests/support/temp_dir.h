#pragma once
// A temporary folder for one test, removed with everything below it at the end.
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Points ZELTO_ROOT, HOME and LOCALAPPDATA of this process into a fresh temporary folder for the
// lifetime of the object, unsets the XDG base folders, and restores them all afterwards.
class ScopedMachine {
 public:
  static constexpr int kVarCount = 6;
  ScopedMachine();
  ~ScopedMachine();
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_ / "home"; }
  std::string local_app_data() const { return dir_ / "home/AppData/Local"; }

 private:
  TempDir dir_;
  std::string saved_[kVarCount];
  bool had_[kVarCount] = {};
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

}  // namespace testing_support
