// The real norvex program, started as a user or a test harness would start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/norvex_machine.h"

using namespace testing_support;

namespace {

// Counts every match of `needle` in `text`, overlapping ones included, because the search starts
// again one character after each match: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each spelling of the switch gets its own machine, so one run's output and log cannot leak into
// the next; SIGINT must still end the program with exit code 0 through the usual teardown.
TEST(NorvexConsole, SignalEndsThroughTheTeardownWhateverTheSwitchCase) {
  for (const char* sw : {"enable-console", "ENABLE-Console"}) {
    SCOPED_TRACE(sw);
    NorvexMachine m;
    m.add_bus_node();
    // Setting a 5 MB limit means that finding "Limit (20)" in the output shows console mode never
    // read the setting.
    m.machine_settings("\"LOG_FLUSH_LIMIT_IN_MB\"=dword:00000005\n");
    auto p = m.start({sw});
    ASSERT_TRUE(wait_for_text(m.output_path(), "SESSION SEQUENCE 1")) << read_file(m.output_path());
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0);
    std::string out = read_file(m.output_path());
    // The output must begin with the argv line, and the "[" straight after the switch shows that
    // the next text was written on the same line.
    EXPECT_EQ(out.rfind(std::string("argv[1]=") + sw + "[", 0), 0u) << "printed without a line end";
    EXPECT_NE(out.find("Recevied signal 2\n"), std::string::npos);
    EXPECT_NE(out.find("Limit (20)"), std::string::npos) << "the limit is not read in console mode";
    EXPECT_NE(out.find("Recvd WM_DESTROY event"), std::string::npos);
    EXPECT_NE(out.find("Waiting for zelto_shutdown_event"), std::string::npos);
    // The debug console runs for the whole of a console-mode run: only the walk of the thread
    // table ends it. (The session may end either way: the signal does not wait for it.)
    EXPECT_NE(out.find("From WIN32 Cleaning the thread 7 data"), std::string::npos);
    EXPECT_NE(out.find("Norvex: ************ Norvex Exited *************\n"), std::string::npos);
    // In console mode everything goes to the output file, and the log file is never created.
    EXPECT_FALSE(file_exists(m.log_path())) << "no log file in console mode";
  }
}

// In file mode the log must hold the banner directly after the WFAPI line, the configuration line,
// and the exit line, while the console output stays empty.
TEST(NorvexFileMode, LogFileHoldsBannerConfigurationAndEnd) {
  NorvexMachine m;
  m.add_bus_node();
  auto p = m.start();
  ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 1")) << read_file(m.log_path());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  std::string log = read_file(m.log_path());
  const std::string wfapi = "Could not locate WFAPI on the system\n";
  const std::string banner =
      " " + std::string(61, '-') + "\n|                  Zelto APP Version    4.4.0.0                |\n| OS Info: ";
  const std::size_t at = log.find(wfapi);
  ASSERT_NE(at, std::string::npos) << log;
  // This compares the banner at the exact offset where the WFAPI line ends, so any text between
  // the two lines fails the check.
  EXPECT_EQ(log.compare(at + wfapi.size(), banner.size(), banner), 0) << log;
  EXPECT_NE(log.find("System Info: "), std::string::npos);
  EXPECT_NE(log.find("Configs: PairMode (Invalid) Passcode cache (1) vdiSessionControlEnabled (0)\n"),
            std::string::npos);
  EXPECT_NE(log.find("Recevied signal 15"), std::string::npos);
  EXPECT_NE(log.find("************ Norvex Exited *************"), std::string::npos);
  EXPECT_EQ(read_file(m.output_path()), "") << "nothing reaches the console";
  struct stat st {};
  ASSERT_EQ(stat(m.log_path().c_str(), &st), 0);
  // Only the permission bits are kept: the log must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NorvexFileMode, SecondInstanceShowsItsBoxAndLeavesTheFirstAlone) {
  NorvexMachine m;
  m.add_bus_node();
  m.machine_settings("\"ERR_MSGBOX_EN\"=dword:00000000\n");
  auto first = m.start({}, 0);
  // Once the session waits for an announcement, the first copy writes nothing more by itself.
  ASSERT_TRUE(wait_for_text(m.log_path(), "Waiting for IP-Phone Connection(on UDP)....."));
  // Waiting for this second line as well lets the first copy settle, so the snapshot taken next
  // can be compared byte for byte after the second copy has run.
  ASSERT_TRUE(wait_for_text(m.log_path(), "Waiting for discovery thread to exit"));
  const std::string log_before = read_file(m.log_path());

  auto second = m.start({"enable-console"}, 1);
  EXPECT_EQ(second->wait(), 0);
  std::string trace = read_file(m.trace_path());
  EXPECT_NE(trace.find("\"icon\":\"information\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"text\":\"Application is already runnning...\""), std::string::npos) << trace;
  // The second copy must leave the first copy's log unchanged and the first copy running.
  EXPECT_EQ(read_file(m.log_path()), log_before);
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST(NorvexFileMode, RotationAtStartUp) {
  // 1 << 20 is 1048576 bytes, so the first two cases sit exactly at the 1 MB limit and one byte
  // below it.
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    uint32_t limit_mb;
    std::size_t existing;
    bool old_backup;
    bool rotated;
  };
  // Together the cases show that rotation happens once the existing log reaches limit × MiB bytes.
  // 1048576 bytes rotates, 1048575 appends, and with a limit of 0 even a 10-byte log rotates.
  const Case cases[] = {
      {"exactly the limit rotates", 1, kMiB, false, true},
      {"one byte less appends", 1, kMiB - 1, false, false},
      {"limit 0 rotates every start", 0, 10, false, true},
      {"an existing backup is replaced", 1, kMiB, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NorvexMachine m;
    m.add_bus_node();
    char limit[64];
    // The limit is written as an eight-digit hex dword, so a limit of 1 becomes dword:00000001.
    std::snprintf(limit, sizeof limit, "\"LOG_FLUSH_LIMIT_IN_MB\"=dword:%08x\n", c.limit_mb);
    m.machine_settings(limit);
    const std::string old_log(c.existing, 'o');
    write_file(m.log_path(), old_log);
    if (c.old_backup) write_file(m.log_path() + ".bak", "previous backup");

    auto p = m.start();
    ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 1"));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    std::string log = read_file(m.log_path());
    if (c.rotated) {
      EXPECT_EQ(read_file(m.log_path() + ".bak"), old_log);
      // A rotated log is new, so its first byte is the "[" that starts a log line, and none of the
      // old filler is left.
      EXPECT_EQ(log.rfind("[", 0), 0u) << "the new log starts empty";
      EXPECT_EQ(log.find("oooo"), std::string::npos);
    } else {
      EXPECT_FALSE(file_exists(m.log_path() + ".bak"));
      // When no rotation happens, the old content stays as the file's prefix and the new lines
      // follow it.
      EXPECT_EQ(log.compare(0, old_log.size(), old_log), 0) << "appended";
    }
  }
}

TEST(NorvexFileMode, LogLevelZeroLeavesOnlyTheUngatedLinesAfterTheConfiguration) {
  NorvexMachine m;
  m.add_bus_node();
  m.machine_settings("\"LOG_LEVEL\"=dword:00000000\n");
  auto p = m.start();
  // Nothing gated reaches the log, so the run is followed through the UI trace.
  ASSERT_TRUE(wait_for_text(m.trace_path(), "balloon"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  std::string log = read_file(m.log_path());
  const std::size_t configs = log.find("Configs: Errors");
  ASSERT_NE(configs, std::string::npos) << log;
  // Lines written before the configuration is read still use the default level, so this error
  // appears even though the level is zero.
  EXPECT_NE(log.find("Error using RegGetValue function for Path"), std::string::npos) << "before: default level";
  std::string after = log.substr(configs);
  // After "Configs:" the exit banner must be the only "Norvex: " line, and no error line may
  // appear.
  EXPECT_EQ(count_of(after, "Norvex: "), 1) << after;
  EXPECT_NE(after.find("Norvex: ************ Norvex Exited *************"), std::string::npos);
  EXPECT_EQ(count_of(after, "Norvex ERR"), 0);
}

TEST(NorvexStartUp, DriverNeverPresentEndsTheProgramAfterItsBox) {
  NorvexMachine m;
  // The node's id differs from the expected one only in letter case, and that is enough to make
  // the driver count as absent.
  m.add_bus_node("ROOT\\USBIPENUM");  // letter case differs: not the bus driver
  // The time scale makes the retries fast: all 45 tries must be logged, then the restart box
  // shown, and the program exits with code 1 without starting a session.
  auto p = m.start({}, 0, {{"ZELTO_TIME_SCALE", "0.002"}});
  EXPECT_EQ(p->wait(), 1);
  std::string log = read_file(m.log_path());
  EXPECT_EQ(count_of(log, "Corvala driver entry is not found"), 45);
  EXPECT_NE(log.find("(try 45)\n"), std::string::npos);
  EXPECT_EQ(count_of(log, "SESSION SEQUENCE"), 0);
  EXPECT_NE(log.find("************ Norvex Exited *************"), std::string::npos);
  EXPECT_NE(read_file(m.trace_path()).find("\"text\":\"Please Restart your PC to complete the installation.\""),
            std::string::npos);
}

TEST(NorvexStartUp, DriverArrivingLateStartsNormally) {
  NorvexMachine m;
  auto p = m.start({}, 0, {{"ZELTO_TIME_SCALE", "0.02"}});
  // The bus node is added only after the third try, so the program has to find a driver that
  // arrives late and then show no restart box.
  ASSERT_TRUE(wait_for_text(m.log_path(), "(try 3)"));
  m.add_bus_node();
  ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 1"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(read_file(m.trace_path()).find("Please Restart"), std::string::npos);
}

TEST(NorvexStartUp, WithoutLocalAppDataTheLogGoesToTheXdgStateFolder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* base;  // below the test's folder
  };
  // An empty LOCALAPPDATA sends the log to XDG_STATE_HOME when that is set, and otherwise to
  // .local/state below HOME.
  const Case cases[] = {
      {"XDG_STATE_HOME", {{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", "@/state"}}, "state"},
      {"its default below HOME", {{"LOCALAPPDATA", ""}}, "home/.local/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NorvexMachine m;
    m.add_bus_node();
    std::map<std::string, std::string> env = c.env;
    for (auto& [k, v] : env) {
      // A value starting with "@/" names a folder inside the test's folder: "@/state" becomes
      // m.path("state").
      if (v.rfind("@", 0) == 0) v = m.path(v.substr(2));
    }
    auto p = m.start({}, 0, env);
    const std::string log = m.path(c.base) + "/corvala/Corvala Zelto Vevivuzir/corvala_Zelto_log.txt";
    ASSERT_TRUE(wait_for_text(log, "SESSION SEQUENCE 1")) << read_file(m.output_path());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_FALSE(file_exists(m.log_path())) << "nothing under the unset LOCALAPPDATA";
    EXPECT_EQ(read_file(m.output_path()), "");
  }
}

TEST(NorvexStartUp, CitrixLibraryBesideTheProgramIsFoundAndQueried) {
  NorvexMachine m;
  m.add_bus_node();
  const std::string install = m.path("install");
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(NORVEX_BIN, install + "/norvex");
  std::filesystem::copy_file(std::string(ZELTO_TOOLS_DIR) + "/fake-wfapi/libWFAPI.so", install + "/libWFAPI.so");
  // The last argument runs the copy in the install folder, which lets the program find libWFAPI.so
  // beside itself; the fake library reports the version string set here.
  auto p = m.start({}, 0, {{"FAKE_WFAPI_VERSION", "7,15,2000,Service Pack 1"}}, install + "/norvex");
  ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 1")) << read_file(m.log_path());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  std::string log = read_file(m.log_path());
  EXPECT_NE(log.find("Found WFAPI on the system"), std::string::npos);
  // The four comma-separated fields of FAKE_WFAPI_VERSION must come back as major, minor, build
  // and CSD in the Citrix line.
  EXPECT_NE(log.find("| Citrix VDI Information:: Version: major 7 , minor 15, build 2000 , CSD: Service Pack 1 |\n"),
            std::string::npos)
      << log;
}

}  // namespace
