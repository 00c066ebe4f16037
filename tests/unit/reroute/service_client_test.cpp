// Norvex's client of the sampling-rate service: against the real corvzeltosrv on a private sound
// server, without any service, with a stopped one, and with objects the client must refuse.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/log.h"
#include "media/reroute/service_client.h"
#include "platform/audio/hresult.h"
#include "platform/os/clock.h"
#include "platform/os/fault.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"
#include "tests/unit/reroute/service_objects.h"

using namespace testing_support;
using namespace std::chrono_literals;
using reroute_test::ServiceObjectModes;
using reroute_test::ServiceObjects;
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
      {"running, objects gone", [this] { write_status("STATE=4\n"); }, "Corvala Zelto Service is running."},
      {"unreadable status", [this] { write_status("STATE=what\n"); }, "QueryServiceStatusEx failed (13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    c.arrange();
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

TEST_F(ServiceClientTest, PendingStatesSayNothing) {
  for (const char* state : {"STATE=2\n", "STATE=3\n", "STATE=5\n", "STATE=6\n"}) {
    SCOPED_TRACE(state);
    write_status(state);
    LogCapture log(ZELTO_DBG_DBG);
    getZeltoServiceStatus();
    EXPECT_EQ(log.text(), "");
  }
}

// Objects made by the test as the service makes them, one of them with a mode the client must
// not trust.
TEST_F(ServiceClientTest, ObjectsWithAnotherModeAreRefused) {
  struct Case {
    ServiceObjectModes modes;
    const char* line;
  };
  const Case cases[] = {
      {{0666, kServiceObjectsMode, kServiceObjectsMode}, "Unable to create write event: 5."},
      {{kServiceObjectsMode, 0600, kServiceObjectsMode}, "Unable to create read event: 5."},
      {{kServiceObjectsMode, kServiceObjectsMode, 0640}, "Error occured while creating file mapping object :5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServiceObjects objects(c.modes);
    ASSERT_TRUE(objects.ok());
    LogCapture log(ZELTO_DBG_DBG);
    int32_t rate = 0;
    EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestFailed);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("Initialization of the process was not successful"), 1);
    EXPECT_EQ(log.count("Send request to Service..."), 0);
  }
}

TEST_F(ServiceClientTest, ObjectThatCannotBeMappedEndsTheRequest) {
  ServiceObjects objects;
  ASSERT_TRUE(objects.ok());
  platform::inject_fault("global_mapping_map");
  int32_t rate = 0;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestFailed);
  // The request event is the first object mapped.
  EXPECT_EQ(log_.count("Unable to create write event: 8."), 1) << log_.text();
  EXPECT_EQ(log_.count(kNotExisted), 0);
  // Nothing was asked of the service.
  EXPECT_EQ(objects.write->wait(0), platform::kWaitTimeout);
}

TEST_F(ServiceClientTest, NoReplyWithinTheBoundFailsTheRequest) {
  ServiceObjects objects;
  ASSERT_TRUE(objects.ok());
  // A reply tagged for no request of this client is already in the region and signalled.
  ServiceRateRecord stale{0, 0, 48000, kServiceAckDone, 0};
  encode_service_rate_record(stale, objects.mapping->data());
  objects.read->set();
  platform::ManualClock clock(1000);
  platform::set_clock(&clock);
  int32_t rate = 0;
  const int32_t result = postRequestToService(kServiceDeviceCapture, &rate);
  platform::set_clock(nullptr);
  EXPECT_EQ(result, kServiceRequestFailed);
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(clock.now_ms(), 1000 + kServiceReplyTimeoutMs);
  EXPECT_EQ(log_.count("Recv:"), 0);
  // The request itself is in the region.
  const ServiceRateRecord request = decode_service_rate_record(objects.mapping->data());
  EXPECT_EQ(request, (ServiceRateRecord{0, kServiceDeviceCapture, 0, 0, 0}));
  EXPECT_NE(read_service_tag(objects.mapping->data(), kServiceRequestTagOffset), 0u);
  EXPECT_EQ(objects.write->wait(0), platform::kWaitObject0);
}

}  // namespace
