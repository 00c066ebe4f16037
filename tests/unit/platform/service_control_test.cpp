// The service control manager stand-in without signals: status reports (the status file and
// systemd's notification socket), the status query another program makes, and the calls' refusals.
// The dispatcher with real stop signals is in service_control_threaded_test.cpp.
#include "platform/os/service_control.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/fault.h"
#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zelto_service_run.h"
#include "tests/unit/platform/notify_listener.h"

namespace platform {
namespace {

using testing_notify::NotifyListener;

constexpr const char* kService = "CorvalaZeltoService";
constexpr const char* kUnit = "corvzeltosrv.service";

std::string expected_file(Dword state, Dword controls, Dword exit_code, Dword check_point) {
  char text[256];
  std::snprintf(text, sizeof text,
                "STATE=%u\nCONTROLS=%u\nWIN32_EXIT_CODE=%u\nSERVICE_EXIT_CODE=0\nCHECKPOINT=%u\n"
                "WAIT_HINT=0\nPID=%d\n",
                state, controls, exit_code, check_point, static_cast<int>(::getpid()));
  return text;
}

std::string mainpid_line() { return "MAINPID=" + std::to_string(::getpid()) + "\n"; }

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Notifications are newline-separated assignments (the last line may go without one).
bool has_line(const std::string& message, const std::string& line) {
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    if (message.compare(start, end - start, line) == 0) return true;
    start = end + 1;
  }
  return false;
}

ServiceStatus status_of(Dword state, Dword controls, Dword exit_code, Dword check_point) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = controls;
  s.win32_exit_code = exit_code;
  s.check_point = check_point;
  return s;
}

// A report, what the status file then holds and what systemd is told.
struct ReportCase {
  const char* label;
  ServiceStatus status;
  std::string notify_head;  // the lines before MAINPID
};

TEST(ServiceControl, EachReportReplacesTheStatusFileAndTellsSystemd) {
  testing_support::ScopedMachine machine;
  NotifyListener systemd(machine.root() + "/notify");
  ASSERT_TRUE(systemd.bound());
  ASSERT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  const mode_t saved_mask = ::umask(077);

  const ReportCase reports[] = {
      {"start pending", status_of(kServiceStartPending, 0, 0, 0), "STATUS=START_PENDING\n"},
      {"running", status_of(kServiceRunning, kServiceAcceptStop, 0, 0), "READY=1\nSTATUS=RUNNING\n"},
      {"stop pending", status_of(kServiceStopPending, 0, 0, 4), "STOPPING=1\nSTATUS=STOP_PENDING\n"},
      {"stopped with an error", status_of(kServiceStopped, 0, kErrorNotEnoughMemory, 1), "STATUS=STOPPED\n"},
      {"stopped", status_of(kServiceStopped, 0, 0, 3), "STATUS=STOPPED\n"},
  };
  const std::string file = service_status_file(kService);
  EXPECT_EQ(file, machine.root() + "/run/corvala/services/CorvalaZeltoService.status");
  for (const ReportCase& r : reports) {
    SCOPED_TRACE(r.label);
    set_last_error(kErrorInvalidHandle);
    ASSERT_TRUE(set_service_status(r.status));
    EXPECT_EQ(get_last_error(), kErrorSuccess);
    EXPECT_EQ(testing_support::read_file(file), expected_file(r.status.current_state, r.status.controls_accepted,
                                                              r.status.win32_exit_code, r.status.check_point));
    EXPECT_EQ(systemd.take(), std::vector<std::string>{r.notify_head + mainpid_line()});
    // Readable by the program that asks, the reporter's lock too; written whole (no temporary file
    // stays behind).
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(mode_of(service_status_lock_file(kService)), 0644u);
    EXPECT_EQ(names_in(machine.root() + "/run/corvala/services"),
              (std::vector<std::string>{"CorvalaZeltoService.lock", "CorvalaZeltoService.status"}));
  }
  ::umask(saved_mask);
  EXPECT_EQ(mode_of(machine.root() + "/run/corvala/services"), 0755u);
}

// Our notification is the one systemd's own tool sends for the same news, on the same socket.
TEST(ServiceControl, NotificationsReadAsSystemdNotifySendsThem) {
  testing_support::ScopedMachine machine;
  NotifyListener systemd(machine.root() + "/notify");
  ASSERT_TRUE(systemd.bound());
  if (std::system("command -v systemd-notify >/dev/null") != 0) GTEST_SKIP() << "no systemd-notify";
  // --no-block: the tool would otherwise wait for systemd to confirm, which a test socket never does.
  ASSERT_EQ(std::system("systemd-notify --no-block --ready --status=RUNNING"), 0);
  const std::vector<std::string> tool = systemd.take();
  ASSERT_EQ(tool.size(), 1u);

  ASSERT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  ASSERT_TRUE(set_service_status(status_of(kServiceRunning, kServiceAcceptStop, 0, 0)));
  const std::vector<std::string> ours = systemd.take();
  ASSERT_EQ(ours.size(), 1u);
  for (const char* line : {"READY=1", "STATUS=RUNNING"}) {
    EXPECT_TRUE(has_line(tool[0], line)) << tool[0];
    EXPECT_TRUE(has_line(ours[0], line)) << ours[0];
  }
}

TEST(ServiceControl, RefusedReportsChangeNothing) {
  testing_support::ScopedMachine machine;
  NotifyListener systemd(machine.root() + "/notify");
  ASSERT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  ASSERT_TRUE(set_service_status(status_of(kServiceRunning, kServiceAcceptStop, 0, 0)));
  systemd.take();
  const std::string before = testing_support::read_file(service_status_file(kService));

  inject_fault("service_set_status");
  EXPECT_FALSE(set_service_status(status_of(kServiceStopped, 0, 0, 3)));
  EXPECT_NE(get_last_error(), kErrorSuccess);
  for (Dword bad_state : {0u, 8u}) {
    EXPECT_FALSE(set_service_status(status_of(bad_state, 0, 0, 0)));
    EXPECT_EQ(get_last_error(), kErrorInvalidData);
  }
  EXPECT_EQ(testing_support::read_file(service_status_file(kService)), before);
  EXPECT_TRUE(systemd.take().empty());
  clear_faults();
}

// Under systemd a report that does not reach it fails, as a report the manager never got.
TEST(ServiceControl, ReportFailsWhenSystemdCannotBeReached) {
  testing_support::ScopedMachine machine;
  ASSERT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  { NotifyListener gone(machine.root() + "/notify"); }
  ::setenv("NOTIFY_SOCKET", (machine.root() + "/notify").c_str(), 1);
  EXPECT_FALSE(set_service_status(status_of(kServiceRunning, kServiceAcceptStop, 0, 0)));
  EXPECT_NE(get_last_error(), kErrorSuccess);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(set_service_status(status_of(kServiceRunning, kServiceAcceptStop, 0, 0)));
}

TEST(ServiceControl, QueryReadsWhatTheServiceReported) {
  testing_support::ScopedMachine machine;
  ASSERT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  ASSERT_TRUE(set_service_status(status_of(kServiceStopPending, 0, 0, 4)));
  ServiceStatus got;
  EXPECT_EQ(query_service_status(kService, kUnit, &got), kErrorSuccess);
  EXPECT_EQ(got.current_state, kServiceStopPending);
  EXPECT_EQ(got.check_point, 4u);
  EXPECT_EQ(got.service_type, kServiceWin32OwnProcess);
}

// What the status query makes of the machine: the unit file that installs the service, the
// status file it left and whether the process that reported it still lives (holds its lock).
struct QueryCase {
  const char* label;
  const char* unit_folder;  // below the root, nullptr: not installed
  const char* status_file;  // nullptr: the service never ran
  bool reporter_alive;
  Dword result;
  Dword state;
  Dword controls;
};

const QueryCase kQueryCases[] = {
    {"never ran, not installed", nullptr, nullptr, false, kErrorServiceDoesNotExist, 0, 0},
    {"installed by the administrator, never ran", "/etc/systemd/system", nullptr, false, kErrorSuccess, kServiceStopped,
     0},
    {"installed by a package, never ran", "/lib/systemd/system", nullptr, false, kErrorSuccess, kServiceStopped, 0},
    {"running", "/etc/systemd/system", "STATE=4\nCONTROLS=1\nCHECKPOINT=0\nPID=7\n", true, kErrorSuccess,
     kServiceRunning, kServiceAcceptStop},
    // Killed, or crashed, without its last report.
    {"running, its process gone", "/etc/systemd/system", "STATE=4\nCONTROLS=1\nCHECKPOINT=0\nPID=7\n", false,
     kErrorSuccess, kServiceStopped, 0},
    {"stop pending, its process gone", nullptr, "STATE=3\n", false, kErrorSuccess, kServiceStopped, 0},
    {"reported though not installed", nullptr, "STATE=1\n", false, kErrorSuccess, kServiceStopped, 0},
    {"paused", nullptr, "STATE=7\n", true, kErrorSuccess, kServicePaused, 0},
    {"lenient: CR LF, spaces, blank lines, unknown keys", nullptr,
     "\r\n  STATE = 4 \r\nNEW_KEY=whatever\r\n\r\nCONTROLS=1\r\n", true, kErrorSuccess, kServiceRunning,
     kServiceAcceptStop},
    {"empty", "/etc/systemd/system", "", true, kErrorInvalidData, 0, 0},
    {"no state", nullptr, "CONTROLS=1\n", true, kErrorInvalidData, 0, 0},
    {"state not a number", nullptr, "STATE=RUNNING\n", true, kErrorInvalidData, 0, 0},
    {"state out of range", nullptr, "STATE=9\n", true, kErrorInvalidData, 0, 0},
    {"field not a number", nullptr, "STATE=4\nCHECKPOINT=-1\n", true, kErrorInvalidData, 0, 0},
    {"line without a value", nullptr, "STATE=4\ngarbage\n", true, kErrorInvalidData, 0, 0},
};

TEST(ServiceControl, QueryCases) {
  for (const QueryCase& c : kQueryCases) {
    SCOPED_TRACE(c.label);
    testing_support::ScopedMachine machine;
    if (c.unit_folder != nullptr) {
      testing_support::write_file(machine.root() + c.unit_folder + "/" + kUnit, "[Service]\n");
    }
    if (c.status_file != nullptr) testing_support::write_file(service_status_file(kService), c.status_file);
    std::optional<testing_support::StatusLockHolder> reporter;
    if (c.reporter_alive) {
      reporter.emplace(kService);
      ASSERT_TRUE(reporter->held());
    }
    EXPECT_EQ(service_installed(kService, kUnit), c.unit_folder != nullptr);
    ServiceStatus got;
    got.current_state = 99;
    EXPECT_EQ(query_service_status(kService, kUnit, &got), c.result);
    EXPECT_EQ(get_last_error(), c.result);
    if (c.result == kErrorSuccess) {
      EXPECT_EQ(got.current_state, c.state);
      EXPECT_EQ(got.controls_accepted, c.controls);
    } else {
      EXPECT_EQ(got.current_state, 99u);
    }
  }
}

// Only the process that holds a service's status lock reports its status: another process's
// report fails and leaves the file as it was.
TEST(ServiceControl, ReportOfASecondProcessLeavesTheFirstOnesStatusAlone) {
  testing_support::ScopedMachine machine;
  ASSERT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  testing_support::write_file(service_status_file(kService), "STATE=4\nPID=7\n");
  testing_support::StatusLockHolder first(kService);
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(set_service_status(status_of(kServiceStartPending, 0, 0, 0)));
  EXPECT_EQ(get_last_error(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(testing_support::read_file(service_status_file(kService)), "STATE=4\nPID=7\n");
}

TEST(ServiceControl, QueryRefusesWhatIsNoStatusFile) {
  testing_support::ScopedMachine machine;
  ASSERT_EQ(paths::make_dirs(service_status_file(kService)), 0);  // a folder in its place
  ServiceStatus got;
  EXPECT_EQ(query_service_status(kService, kUnit, &got), kErrorInvalidData);
  // Another service's unit does not install this one.
  testing_support::write_file(machine.root() + "/etc/systemd/system/other.service", "[Service]\n");
  EXPECT_FALSE(service_installed(kService, kUnit));
  EXPECT_EQ(query_service_status("NoSuchService", kUnit, &got), kErrorServiceDoesNotExist);
}

TEST(ServiceControl, DispatcherAndRegistrationRefusals) {
  bool ran = false;
  inject_fault("service_dispatcher");
  EXPECT_FALSE(start_service_ctrl_dispatcher(kService, [&] { ran = true; }));
  EXPECT_EQ(get_last_error(), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(start_service_ctrl_dispatcher("", [&] { ran = true; }));
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  EXPECT_FALSE(ran);

  inject_fault("service_register_handler");
  EXPECT_FALSE(register_service_ctrl_handler(kService, [](Dword) {}));
  EXPECT_NE(get_last_error(), kErrorSuccess);
  EXPECT_FALSE(register_service_ctrl_handler("", [](Dword) {}));
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  EXPECT_TRUE(register_service_ctrl_handler(kService, [](Dword) {}));
  clear_faults();
}

// Before any dispatcher or registration there is no service to report for. Run in a fresh
// process: the other tests of this program have registered one.
TEST(ServiceControlDeathTest, NoServiceNoReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool wrote = false;
        bool ok = false;
        {
          testing_support::ScopedMachine machine;
          ok = set_service_status(status_of(kServiceRunning, kServiceAcceptStop, 0, 0));
          wrote = testing_support::file_exists(machine.root() + "/run/corvala/services");
        }
        std::_Exit(!ok && get_last_error() == kErrorInvalidHandle && !wrote ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
