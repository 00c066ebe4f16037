// The machine folders as the package's tmpfiles.d file makes them at boot, and the programs on
// them: the bus driver and CorvZeltoSrv as root, Norvex as an ordinary member of the users' group
// whose session has no runtime folder of its own. Each finds what it needs and changes nothing
// the file set.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/busdriver_run.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"

using namespace testing_support;

namespace {

constexpr uid_t kNobody = 65534;
// The package's group does not exist on a build machine; a group every Debian system has stands in.
constexpr const char* kPackageGroup = "corvala";
constexpr const char* kUsersGroup = "audio";
constexpr unsigned kPermissionBits = 07777;
constexpr int kOctal = 8;
// Norvex's line once the device is plugged into the bus node.
constexpr const char* kOpened = "opened the Zelto driver node";
constexpr const char* kServiceReady = "Initialization of the process was successful";
// Without a sound server the service fails its attempts at once; its pauses are scaled down.
constexpr const char* kFastTimeScale = "0.01";

struct Folder {
  std::string path;  // below the machine root
  unsigned mode;
  gid_t gid;
};

gid_t gid_of(const std::string& name) {
  if (name == "root") return 0;
  const group* g = getgrnam(name == kPackageGroup ? kUsersGroup : name.c_str());
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// The folder lines ("d path mode user group age") of the package's tmpfiles.d file.
std::vector<Folder> tmpfiles_folders() {
  std::ifstream in(std::string(ZELTO_SOURCE_DIR) + "/packaging/corvala.tmpfiles");
  std::vector<Folder> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string type, path, mode, user, group;
    if (!(words >> type >> path >> mode >> user >> group) || type != "d") continue;
    EXPECT_EQ(user, "root") << line;
    out.push_back({path, static_cast<unsigned>(std::stoul(mode, nullptr, kOctal)), gid_of(group)});
  }
  return out;
}

std::string modes_of(const std::string& root, const std::vector<Folder>& folders) {
  std::ostringstream out;
  for (const Folder& f : folders) {
    struct stat st {};
    if (lstat((root + f.path).c_str(), &st) != 0) {
      out << f.path << " missing\n";
      continue;
    }
    out << f.path << " " << std::oct << (st.st_mode & kPermissionBits) << std::dec << " " << st.st_uid << ":"
        << st.st_gid << "\n";
  }
  return out.str();
}

TEST(InstalledLayout, EveryProgramFindsWhatItNeedsInTheFoldersTmpfilesMakes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lay the folders out as the system does";
  const std::vector<Folder> folders = tmpfiles_folders();
  ASSERT_FALSE(folders.empty());
  NorvexMachine m;
  m.machine_settings(std::string("\"USERS_GROUP\"=\"") + kUsersGroup + "\"\n");
  ASSERT_EQ(chmod(m.path("").c_str(), 01777), 0);
  std::string expected;
  for (const Folder& f : folders) {
    ASSERT_NE(f.gid, static_cast<gid_t>(-1)) << f.path;
    const std::string at = m.root() + f.path;
    ASSERT_EQ(system(("mkdir -p '" + at + "'").c_str()), 0);
    ASSERT_EQ(chown(at.c_str(), 0, f.gid), 0);
    ASSERT_EQ(chmod(at.c_str(), f.mode), 0);
  }
  const std::string before = modes_of(m.root(), folders);

  // The service, as root, takes the runtime folder as its own and makes its socket for the group.
  std::map<std::string, std::string> service_env = m.env();
  service_env["PULSE_SERVER"] = "unix:" + m.root() + "/no-such-server";
  service_env["ZELTO_TIME_SCALE"] = kFastTimeScale;
  ChildProcess service({CORVZELTOSRV_BIN}, service_env, m.path("service.out"));
  ASSERT_TRUE(wait_for_text(m.path("service.out"), kServiceReady)) << read_file(m.path("service.out"));

  // Norvex as nobody with the users' group, without XDG_RUNTIME_DIR and without a trace file
  // named for it: its lock and its trace go below the machine's runtime folder.
  const std::string wrapper = norvex_as_nobody(m, gid_of(kUsersGroup));
  auto run = start_busdriver_run(m, kPairedSimOptions, "",
                                 {{"NORVEX", wrapper}, {"XDG_RUNTIME_DIR", ""}, {"ZELTO_UI_TRACE", ""}});
  EXPECT_TRUE(wait_for_text(m.log_path(), kOpened)) << read_file(m.output_path()) << read_file(m.log_path());

  const std::string runtime = m.root() + "/run/corvala";
  const std::string own = runtime + "/users/" + std::to_string(kNobody);
  struct stat st {};
  ASSERT_EQ(stat((runtime + "/locks/CORVALA_ZELTO_APP.lock").c_str(), &st), 0) << "the instance lock";
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(wait_for_text(own + "/ui-" + std::to_string(kNobody) + ".trace", "\"event\""));
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & kPermissionBits, 0700u);
  ASSERT_EQ(stat((runtime + "/zelto-service.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid_of(kUsersGroup));
  EXPECT_EQ(st.st_mode & kPermissionBits, 0660u);
  EXPECT_EQ(modes_of(m.root(), folders), before) << "nothing changes what tmpfiles.d set";

  run->signal(SIGTERM);
  run->wait();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
