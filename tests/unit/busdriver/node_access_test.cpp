// Who reaches the bus node of the real bus driver: its folders and endpoints belong to root and the
// users' group (0750, 0660), a user in the group connects and is answered, any other user is kept
// out by the file modes alone; Norvex run by a user outside the group says so in one line.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "tests/support/busdriver_run.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"

using namespace testing_support;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// A group every Debian system has, which nobody is not in.
constexpr const char* kUsersGroup = "audio";
constexpr const char* kInstance = "vbus0";
// Norvex's line once the device is plugged into the bus node.
constexpr const char* kOpened = "opened the Zelto driver node";
constexpr unsigned kPermissionBits = 07777;
// Ten times the program's own pace, for its waits between looks for the bus.
constexpr const char* kFastLook = "0.1";
// Generous beside the few seconds the looks take at that pace.
constexpr std::chrono::seconds kGivingUp{120};

gid_t users_gid() {
  const group* g = getgrnam(kUsersGroup);
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// setpriv's options for nobody with its own group and, when `in_group`, the users' group as a
// supplementary one.
std::string as_nobody(bool in_group) {
  return "/usr/bin/setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNoGroup) +
         (in_group ? " --groups=" + std::to_string(users_gid()) : std::string(" --clear-groups"));
}

// Connects to the node's control endpoint and asks for the ports' status, as the endpoint's
// messages are laid out: a little-endian 32-bit code out, a 32-bit status and the bytes back.
// Prints "answered <status> <bytes>" or "refused <errno name>".
constexpr const char* kAskPortStatus =
    "import errno, socket, struct, sys\n"
    "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
    "try:\n"
    "    s.connect(sys.argv[1])\n"
    "except OSError as e:\n"
    "    print('refused', errno.errorcode[e.errno]); sys.exit(0)\n"
    "s.settimeout(30)\n"
    "s.send(struct.pack('<I', 0x2A400C))\n"
    "a = s.recv(4096)\n"
    "print('answered', struct.unpack('<I', a[:4])[0], len(a) - 4)\n";

std::string ask_port_status(const NorvexMachine& m, const std::string& setpriv, const std::string& endpoint) {
  const std::string script = m.path("ask_port_status.py");
  write_file(script, kAskPortStatus);
  return command_output(setpriv + " /usr/bin/python3 '" + script + "' '" + endpoint + "' 2>&1");
}

struct Owner {
  uid_t uid;
  gid_t gid;
  unsigned mode;
};

Owner owner_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode) & kPermissionBits};
}

class BusNodeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the node as the installed driver does";
    ASSERT_NE(users_gid(), static_cast<gid_t>(-1)) << "no group " << kUsersGroup;
    m.machine_settings(std::string("\"USERS_GROUP\"=\"") + kUsersGroup + "\"\n");
    // The users below must reach the machine folder the way they reach /run.
    ASSERT_EQ(chmod(m.path("").c_str(), 01777), 0);
  }
  std::string devices() const { return m.root() + "/run/corvala/devices"; }
  NorvexMachine m;
};

TEST_F(BusNodeAccess, TheNodeIsRootsAndTheGroupsAndOnlyTheGroupGetsIn) {
  auto driver = start_busdriver(m);
  ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), kBusDriverReady)) << read_file(m.path(kBusDriverOutput));
  const gid_t g = users_gid();
  const std::string node = devices() + "/" + kInstance;
  struct Expect {
    std::string path;
    unsigned mode;
    gid_t gid;
  };
  // The runtime folder stays open to every user (their instance locks live there).
  const Expect modes[] = {{m.root() + "/run/corvala", 0755, 0},
                          {devices(), 0750, g},
                          {node, 0750, g},
                          {node + "/control", 0660, g},
                          {node + "/data", 0660, g}};
  for (const Expect& e : modes) {
    const Owner o = owner_of(e.path);
    EXPECT_EQ(o.uid, 0u) << e.path;
    EXPECT_EQ(o.gid, e.gid) << e.path;
    EXPECT_EQ(o.mode, e.mode) << std::oct << e.path;
  }
  struct Case {
    const char* name;
    std::string setpriv;
    std::string expected;
  };
  const Case cases[] = {
      {"root", "", "answered 0 128\n"},
      {"nobody with the users' group beside its own", as_nobody(true), "answered 0 128\n"},
      {"nobody outside the group", as_nobody(false), "refused EACCES\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask_port_status(m, c.setpriv, node + "/control"), c.expected) << c.name;
  }
  driver->signal(SIGTERM);
  EXPECT_EQ(driver->wait(), 0);
}

// The whole road with the real bus driver and phone simulator: a member of the group plugs the
// device; anyone else gets the program's own lines and box and, once, the line that says which group to join.
TEST_F(BusNodeAccess, NorvexOutsideTheGroupSaysWhichGroupItNeeds) {
  struct Case {
    const char* name;
    bool in_group;
  };
  const Case cases[] = {{"a member of the group", true}, {"a user outside it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NorvexMachine run_m;
    run_m.machine_settings(std::string("\"USERS_GROUP\"=\"") + kUsersGroup + "\"\n");
    ASSERT_EQ(chmod(run_m.path("").c_str(), 01777), 0);
    const std::string runtime = run_m.path("run-user");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chown(runtime.c_str(), kNobody, kNoGroup), 0);
    const std::string wrapper = norvex_as_nobody(run_m, c.in_group ? std::optional<gid_t>(users_gid()) : std::nullopt);
    std::map<std::string, std::string> env = {{"NORVEX", wrapper}, {"XDG_RUNTIME_DIR", runtime}};
    // The program's look for the bus is retried for most of a minute before it gives up.
    if (!c.in_group) env["ZELTO_TIME_SCALE"] = kFastLook;
    auto run = start_busdriver_run(run_m, kPairedSimOptions, "", env);
    const std::string refusal = "the bus node cannot be opened: " + run_m.root() +
                                "/run/corvala/devices lets in root and the group " + kUsersGroup +
                                ", and the user nobody is not in it; add the user to that group and log in again";
    if (c.in_group) {
      EXPECT_TRUE(wait_for_text(run_m.log_path(), kOpened))
          << read_file(run_m.output_path()) << read_file(run_m.log_path());
      run->signal(SIGTERM);
      run->wait();
    } else {
      // Once the looks are over, the program's box says the driver is missing.
      EXPECT_TRUE(wait_for_text(run_m.trace_path(), "\"event\":\"box\"", kGivingUp))
          << read_file(run_m.output_path()) << read_file(run_m.log_path());
      run->signal(SIGTERM);
      run->wait();
      const std::string log = read_file(run_m.log_path());
      EXPECT_NE(log.find("Corvala driver entry is not found"), std::string::npos) << log;
      const std::size_t at = log.find(refusal);
      EXPECT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find(refusal, at + 1), std::string::npos) << "one line, not one per look";
    }
    const std::string log = read_file(run_m.log_path());
    EXPECT_EQ(log.find(kOpened) != std::string::npos, c.in_group) << log;
    EXPECT_EQ(log.find("the bus node cannot be opened") != std::string::npos, !c.in_group) << log;
  }
}

}  // namespace
