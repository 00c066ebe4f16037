// Norvex's client of the sampling-rate service: against the real corvzeltosrv on a private sound
// server, without any service, with a stopped or killed one, and with a listener that never
// answers.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/log.h"
#include "media/reroute/service_client.h"
#include "platform/audio/hresult.h"
#include "platform/net/local_socket.h"
#include "platform/os/clock.h"
#include "platform/os/fault.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;
using namespace zelto::media;

namespace {

constexpr const char* kNotExisted = "CorvalaZeltoService is not existed.. please reinstall Zelto SW";
// The service's pauses between passes, scaled down.
constexpr const char* kServiceTimeScale = "0.01";

class ServiceClientTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_faults(); }
  void start_server(const NullEndpoint& sink) {
    PulseSetup s;
    s.sinks.push_back(sink);
    s.sources.push_back({"mic", "Desk Mic", 48000, 1});
    s.default_sink = sink.name;
    s.default_source = "mic";
    daemon_ = std::make_unique<PulseDaemon>(s);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    server_ = std::make_unique<ScopedPulseServer>(daemon_->server());
  }
  void start_service() {
    service_ = machine_.start({{"ZELTO_TIME_SCALE", kServiceTimeScale}});
    ASSERT_TRUE(wait_for_service_objects(10s)) << machine_.output();
  }
  void stop_service() {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0);
  }
  void write_status(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(machine_.status_path()).parent_path());
    write_file(machine_.status_path(), text);
  }

  ServiceMachine machine_;
  LogCapture log_{ZELTO_DBG_DBG};
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<ScopedPulseServer> server_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(ServiceClientTest, RunningServiceSwitchesTheEndpointAndTheRateComesBack) {
  start_server({"spk", "Desk Speakers", 44100, 2});
  start_service();
  int32_t rate = 0;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestSwitched) << log_.text();
  EXPECT_EQ(rate, 48000);
  const char* order[] = {"Initialization of the process was successful", "Send request to Service...",
                         "Setting the Write Event...", "Waiting for Read Event...",
                         "Recv: ACK= 1  Device= 0  Freq= 48000"};
  const std::string text = log_.text();
  std::size_t at = 0;
  for (const char* line : order) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  stop_service();
}

TEST_F(ServiceClientTest, ServiceThatCannotSwitchAnswersUnsupported) {
  // The phone's own speaker is the default: the service refuses it on every pass.
  start_server({"phone_spk", "Speakers (Corvala DeskPhone)", 44100, 2});
  start_service();
  int32_t rate = 7;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), platform::audio::kAudclntEUnsupportedFormat)
      << log_.text() << machine_.output();
  EXPECT_EQ(rate, 7);
  EXPECT_EQ(log_.count("Recv: ACK= 0  Device= 0  Freq= 0"), 1);
  EXPECT_EQ(log_.count("UNSUPPORTED FORMAT::Render"), 1);
  EXPECT_EQ(log_.count("UNSUPPORTED FORMAT::Capture"), 0);
  stop_service();
  // All four passes ran before the answer.
  EXPECT_NE(machine_.output().find("retry_count = 3"), std::string::npos) << machine_.output();
}

TEST_F(ServiceClientTest, WithoutServiceOrObjectsTheServicesStateIsLogged) {
  struct Case {
    const char* title;
    std::function<void()> arrange;
    const char* line;
  };
  const Case cases[] = {
      {"not installed", [] {}, kNotExisted},
      {"installed, never run",
       [this] {
         std::filesystem::create_directories(machine_.root() + "/etc/systemd/system");
         write_file(machine_.root() + "/etc/systemd/system/" + kZeltoServiceUnit, "[Service]\n");
       },
       "Corvala Zelto Service is stopped."},
      {"paused", [this] { write_status("STATE=7\n"); }, "Corvala Zelto Service is paused."},
      {"running, socket gone", [this] { write_status("STATE=4\n"); }, "Corvala Zelto Service is running."},
      {"unreadable status", [this] { write_status("STATE=what\n"); }, "QueryServiceStatusEx failed (13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    c.arrange();
    // The status files written here are a live service's.
    StatusLockHolder reporter(kZeltoServiceName);
    ASSERT_TRUE(reporter.held());
    LogCapture log(ZELTO_DBG_DBG);
    int32_t rate = 0;
    EXPECT_EQ(postRequestToService(kServiceDeviceCapture, &rate), kServiceRequestFailed);
    EXPECT_EQ(log.count("Error occured while creating file mapping object :2"), 1) << log.text();
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("Initialization of the process was not successful"), 1);
    EXPECT_EQ(log.count("Unable to create"), 0);
    EXPECT_EQ(log.count("Send request to Service..."), 0);
  }
}

TEST_F(ServiceClientTest, StoppedServiceIsSaidToBeStopped) {
  start_server({"spk", "Desk Speakers", 44100, 2});
  start_service();
  stop_service();
  int32_t rate = 0;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestFailed);
  EXPECT_EQ(log_.count("Corvala Zelto Service is stopped."), 1) << log_.text();
  EXPECT_EQ(rate, 0);
}

// A service killed outright leaves its status saying RUNNING and its socket's name behind: the
// request fails at the connection and the service is said to be stopped.
TEST_F(ServiceClientTest, KilledServiceIsSaidToBeStopped) {
  start_service();
  service_->signal(SIGKILL);
  EXPECT_EQ(service_->wait(), 128 + SIGKILL);
  ASSERT_EQ(read_status_file(machine_.status_path())["STATE"], "4");
  int32_t rate = 0;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestFailed);
  EXPECT_EQ(log_.count("Error occured while creating file mapping object :"), 1) << log_.text();
  EXPECT_EQ(log_.count("Corvala Zelto Service is stopped."), 1) << log_.text();
  EXPECT_EQ(log_.count("Corvala Zelto Service is running."), 0) << log_.text();
  EXPECT_EQ(rate, 0);
}

TEST_F(ServiceClientTest, PendingStatesSayNothing) {
  StatusLockHolder reporter(kZeltoServiceName);
  ASSERT_TRUE(reporter.held());
  for (const char* state : {"STATE=2\n", "STATE=3\n", "STATE=5\n", "STATE=6\n"}) {
    SCOPED_TRACE(state);
    write_status(state);
    LogCapture log(ZELTO_DBG_DBG);
    getZeltoServiceStatus();
    EXPECT_EQ(log.text(), "");
  }
}

// A listener that takes the request and never answers: the request fails after the client's
// bound, in program time.
TEST_F(ServiceClientTest, NoReplyWithinTheBoundFailsTheRequest) {
  auto silent = listen_as_service();
  ASSERT_TRUE(silent);
  platform::ManualClock clock(1000);
  platform::set_clock(&clock);
  int32_t rate = 0;
  const int32_t result = postRequestToService(kServiceDeviceCapture, &rate);
  platform::set_clock(nullptr);
  EXPECT_EQ(result, kServiceRequestFailed);
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(clock.now_ms(), 1000 + kServiceReplyTimeoutMs);
  EXPECT_EQ(log_.count("Waiting for Read Event..."), 1) << log_.text();
  EXPECT_EQ(log_.count("Recv:"), 0);
  // The request itself came, on its own connection.
  int err = 0;
  const int fd = silent->accept_now(&err);
  ASSERT_GE(fd, 0) << err;
  uint8_t bytes[kServiceRateRecordBytes];
  EXPECT_EQ(platform::recv_within(fd, bytes, sizeof bytes, 5000), 0);
  EXPECT_EQ(decode_service_rate_record(bytes), (ServiceRateRecord{0, kServiceDeviceCapture, 0, 0, 0}));
  platform::close_local(fd);
}

// The socket is root's and the users' group's: Norvex run by anyone else is refused by its mode
// and told, once, which group lets it in; the service is not reached at all.
TEST_F(ServiceClientTest, AUserOutsideTheUsersGroupIsToldWhichGroupReachesTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a request as another user";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNoGroup = 65534;
  const group* users = getgrnam("audio");
  ASSERT_NE(users, nullptr);
  write_file(machine_.root() + "/etc/corvala/machine.reg",
             "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto "
             "Vevivuzir]\n\"USERS_GROUP\"=\"audio\"\n");
  // Nobody must reach the runtime folder, as it reaches /run: the test's own folder (a private
  // temporary one) is opened; nothing above it is touched.
  ASSERT_EQ(chmod(machine_.root().c_str(), 0755), 0);
  start_service();
  LogCapture log(ZELTO_DBG_DBG);
  struct Case {
    const char* name;
    bool in_group;
    int expected_exit;  // 0: refused; 1: answered
  };
  const Case cases[] = {{"outside the group", false, 0}, {"outside the group, again", false, 0}, {"a member", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t extra = users->gr_gid;
      if (setgroups(c.in_group ? 1 : 0, &extra) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(10);
      int32_t rate = 0;
      _exit(postRequestToService(kServiceDeviceRender, &rate) == kServiceRequestFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected_exit) << log.text() << machine_.output();
  }
  const std::string refusal = "the sampling-rate service cannot be reached: " + machine_.root() +
                              "/run/corvala/zelto-service.sock lets in root and the group audio, and the user nobody "
                              "is not in it; add the user to that group and log in again";
  // Each request is a process of its own here, so each says it once.
  EXPECT_EQ(log.count(refusal), 2) << log.text();
  EXPECT_EQ(log.count("Error occured while creating file mapping object :5"), 2) << log.text();
  EXPECT_EQ(machine_.output().find("Caller refused"), std::string::npos) << "the mode keeps them out";
  stop_service();
}

}  // namespace
