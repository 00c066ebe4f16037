/*
 * Checks the path helpers. Machine folders hang below ZELTO_ROOT, with trailing slashes trimmed
 * and an unset, empty or "/" root giving no prefix. User folders follow HOME, or the password
 * database when HOME is unset. executable_dir matches the folder of /proc/self/exe. make_dirs
 * builds missing folders with an exact mode, leaves existing ones alone and reports failures as
 * errno values.
 */
#include "platform/os/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace paths = platform::paths;

// Returns the permission bits with the special bits, or 0xFFFFFFFF when stat fails.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

TEST(Paths, MachinePathsHangBelowTheRoot) {
  testing_support::ScopedMachine machine;
  struct Case {
    const char* root;  // nullptr: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, ""}, {"", ""}, {"/", ""}, {"/srv/zelto", "/srv/zelto"}, {"/srv/zelto//", "/srv/zelto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root ? c.root : "(unset)");
    if (c.root) setenv("ZELTO_ROOT", c.root, 1);
    else unsetenv("ZELTO_ROOT");
    const std::string r = c.expected;
    EXPECT_EQ(paths::root(), r);
    EXPECT_EQ(paths::machine_config_dir(), r + "/etc/corvala");
    EXPECT_EQ(paths::machine_registry_file(), r + "/etc/corvala/machine.reg");
    EXPECT_EQ(paths::runtime_dir(), r + "/run/corvala");
    EXPECT_EQ(paths::lock_dir(), r + "/run/corvala/locks");
    EXPECT_EQ(paths::device_nodes_dir(), r + "/run/corvala/devices");
  }
}

TEST(Paths, UserPathsFollowHomeOrThePasswordDatabase) {
  testing_support::ScopedMachine machine;
  EXPECT_EQ(paths::user_config_dir(), machine.home() + "/.config/corvala");
  EXPECT_EQ(paths::user_registry_file(), machine.home() + "/.config/corvala/user.reg");

  unsetenv("HOME");
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  EXPECT_EQ(paths::home_dir(), home);
  // A home of "/" gives no prefix, so the path does not begin with "//".
  if (home == "/") home.clear();
  EXPECT_EQ(paths::user_registry_file(), home + "/.config/corvala/user.reg");
}

TEST(Paths, ExecutableDirHoldsTheRunningProgram) {
  const std::string dir = paths::executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string path = exe;
  EXPECT_EQ(path.substr(0, path.rfind('/')), dir);
}

TEST(Paths, MakeDirsCreatesMissingFoldersWithTheExactMode) {
  testing_support::TempDir tmp;
  const mode_t old_mask = umask(022);
  // Doubled and trailing slashes are accepted. The 022 umask would strip write bits from 01777, so
  // the modes checked below show make_dirs applies the mode itself.
  EXPECT_EQ(paths::make_dirs(tmp / "a/b//c/", 01777), 0);
  umask(old_mask);
  EXPECT_EQ(mode_of(tmp / "a"), 01777u);
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 01777u);

  // Existing folders are left as they are.
  chmod((tmp / "a").c_str(), 0700);
  EXPECT_EQ(paths::make_dirs(tmp / "a/b/d", 0750), 0);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b/d"), 0750u);
  // A folder that already exists, with the default mode, is still success.
  EXPECT_EQ(paths::make_dirs(tmp / "a/b/d"), 0);

  testing_support::write_file(tmp / "file", "x");
  EXPECT_EQ(paths::make_dirs(tmp / "file"), ENOTDIR);
  // A file anywhere on the path, last or as a parent, gives ENOTDIR. An empty path gives ENOENT.
  EXPECT_EQ(paths::make_dirs(tmp / "file/sub"), ENOTDIR);
  EXPECT_EQ(paths::make_dirs(""), ENOENT);
}

}  // namespace
