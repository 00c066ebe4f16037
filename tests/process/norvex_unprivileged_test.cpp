// Norvex started by an ordinary user (nobody, through setpriv) rather than root: what it cannot
// make before its log exists is named in one line on standard error; with the user's XDG folders
// it starts and keeps its files there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/norvex_machine.h"

using namespace testing_support;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
const std::vector<std::string> kAsNobody = {
    "--reuid", std::to_string(kNobody), "--regid", std::to_string(kNoGroup), "--clear-groups", "--", NORVEX_BIN};

// A folder the unprivileged user owns, below the test's folder.
std::string owned_folder(const NorvexMachine& m, const std::string& rel) {
  const std::string dir = m.path(rel);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(chown(dir.c_str(), kNobody, kNoGroup), 0);
  EXPECT_EQ(chmod(dir.c_str(), 0700), 0);
  return dir;
}

class NorvexUnprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The test's folder is root's and private; the user must reach what is below it.
    ASSERT_EQ(chmod(m.path("").c_str(), 0755), 0);
    m.add_bus_node();
  }
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env, int output = 0) {
    env["ZELTO_UI_TRACE"] = "";
    return m.start(kAsNobody, output, env, "/usr/bin/setpriv");
  }
  NorvexMachine m;
};

TEST_F(NorvexUnprivileged, StartUpFailuresBeforeTheLogAreOneLineOnStandardError) {
  struct Case {
    const char* name;
    bool own_runtime_dir;  // XDG_RUNTIME_DIR set to a folder of the user's
    std::string line;      // "@" stands for the test's folder
  };
  const Case cases[] = {
      {"no session runtime folder: the machine's is root's", false,
       "norvex: cannot take the instance lock Global\\CORVALA_ZELTO_APP in @/machine/run/corvala/locks: Permission "
       "denied\n"},
      {"no LOCALAPPDATA and a home it cannot write", true,
       "norvex: cannot make the log folder @/home/.local/state/corvala: Permission denied\n"},
  };
  int output = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++output;
    // Root's folders as an installation leaves them, and a home folder the user may not write.
    std::filesystem::create_directories(m.root() + "/run/corvala");
    std::map<std::string, std::string> env = {{"LOCALAPPDATA", ""}};
    if (c.own_runtime_dir) env["XDG_RUNTIME_DIR"] = owned_folder(m, "run-user");
    auto p = start(env, output);
    EXPECT_EQ(p->wait(), 1);
    std::string line = c.line;
    line.replace(line.find('@'), 1, m.path("").substr(0, m.path("").size() - 1));
    EXPECT_EQ(read_file(m.output_path(output)), line);
  }
}

TEST_F(NorvexUnprivileged, StartsWithTheXdgFoldersAndKeepsItsFilesThere) {
  const std::string home = owned_folder(m, "user-home");
  const std::string runtime = owned_folder(m, "run-user");
  const std::string config = home + "/settings";
  write_file(config + "/corvala/user.reg",
             "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"
             "\"PairMode\"=\"Manual\"\n");
  ASSERT_EQ(system(("chown -R nobody:nogroup '" + home + "'").c_str()), 0);
  auto p = start({{"LOCALAPPDATA", ""}, {"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"XDG_CONFIG_HOME", config}});
  const std::string log = home + "/.local/state/corvala/Corvala Zelto Vevivuzir/corvala_Zelto_log.txt";
  ASSERT_TRUE(wait_for_text(log, "SESSION SEQUENCE 1")) << read_file(m.output_path()) << read_file(log);
  EXPECT_NE(read_file(log).find("Configs: PairMode (Manual)"), std::string::npos) << "the store in XDG_CONFIG_HOME";
  EXPECT_TRUE(file_exists(runtime + "/corvala/locks/CORVALA_ZELTO_APP.lock"));
  EXPECT_TRUE(file_exists(runtime + "/corvala/ui-" + std::to_string(kNobody) + ".trace"));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_FALSE(file_exists(m.root() + "/run/corvala/locks")) << "nothing in the machine's runtime folder";
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(read_file(m.output_path()), "");
}

}  // namespace
