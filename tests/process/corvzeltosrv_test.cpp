// The real corvzeltosrv program: its status reports (file and systemd notifications), its socket
// as a client finds it, and its answers to requests that need no sound server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/audio/endpoint_store.h"
#include "platform/audio/wave_format.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;

namespace {

std::size_t position(const std::string& text, const std::string& needle) { return text.find(needle); }

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

TEST(CorvZeltoSrv, RunsUntilStoppedReportingEachStateToItsFileAndToSystemd) {
  ServiceMachine m;
  NotifySocket notify(m.root() + "/notify");
  auto p = m.start({{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  ASSERT_TRUE(wait_for_text(m.output_path(), "Waiting for Write Event ...")) << m.output();
  EXPECT_EQ(read_status_file(m.status_path())["STATE"], "4");
  EXPECT_EQ(read_status_file(m.status_path())["CONTROLS"], "1");

  const auto stop_sent = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  // The stop wakes the worker's wait for requests at once; that the wake alone ends the wait is
  // checked with program time standing still (service_worker_threaded_test). Here the whole
  // process ends in about 0.3 s on a quiet machine; the bound only catches a stop that hangs,
  // with room for a machine busy with the rest of the suite.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, 5000ms);

  const std::string out = m.output();
  const char* order[] = {"Corvala Zelto Service: ServiceMain: Entry",
                         "Corvala Zelto Service: ServiceMain: Performing Service Start Operations",
                         "Initialization of the process was successful",
                         "Corvala Zelto Service: ServiceCtrlHandler: SERVICE_CONTROL_STOP Request",
                         "Corvala Zelto Service: ServiceWorkerThread: Exit",
                         "Corvala Zelto Service: ServiceMain: Worker Thread Stop Event signaled",
                         "Corvala Zelto Service: ServiceMain: Performing Cleanup Operations",
                         "Corvala Zelto Service: ServiceMain: Exit",
                         "Corvala Zelto Service: Main: Exit"};
  std::size_t at = 0;
  for (const char* line : order) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  auto status = read_status_file(m.status_path());
  EXPECT_EQ(status["STATE"], "1");
  EXPECT_EQ(status["CHECKPOINT"], "3");
  EXPECT_EQ(status["WIN32_EXIT_CODE"], "0");

  const auto msgs = notify.messages(200ms);
  EXPECT_TRUE(has(msgs, "READY=1")) << ::testing::PrintToString(msgs);
  EXPECT_TRUE(has(msgs, "STOPPING=1")) << ::testing::PrintToString(msgs);
  EXPECT_TRUE(has(msgs, "STATUS=STOPPED")) << ::testing::PrintToString(msgs);

  // The socket is gone with the worker.
  int error = 0;
  EXPECT_FALSE(service_reachable(&error));
  EXPECT_EQ(error, ENOENT);
}

TEST(CorvZeltoSrv, UnknownDeviceIsAnsweredWithTwelveZeroBytes) {
  ServiceMachine m;
  auto p = m.start();
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  ServiceTestClient c;
  std::vector<uint8_t> raw;
  auto reply = c.request(2, 5s, &raw);
  ASSERT_TRUE(reply.has_value()) << m.output();
  EXPECT_EQ(raw, std::vector<uint8_t>(12, 0));
  ASSERT_TRUE(wait_for_text(m.output_path(), "Setting the Read Event..."));
  const std::string out = m.output();
  EXPECT_NE(out.find("Recv: device= 2  Dir= 0  Freq= 0"), std::string::npos) << out;
  EXPECT_NE(out.find("TX: ACK= 0  Device= 0  Freq= 0"), std::string::npos) << out;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// A socket that cannot be made ends the service as a failure after it reported RUNNING: the exit
// code and the STOPPED report carry the error, so that the service manager restarts it.
TEST(CorvZeltoSrv, SocketThatCannotBeMadeEndsTheServiceAsAFailure) {
  struct Case {
    const char* fault;
    const char* line;
    int code;  // the system error, as the status file and the exit code carry it
  };
  const Case cases[] = {
      {"local_listen_bind", "Error occured while creating file mapping object :5", 5},
      {"local_listen_listen", "Error occured while mapping view of the file :8", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ServiceMachine m;
    NotifySocket notify(m.root() + "/notify");
    auto p = m.start({{"NOTIFY_SOCKET", notify.path()}, {"ZELTO_FAULTS", c.fault}});
    EXPECT_EQ(p->wait(), c.code);
    const std::string out = m.output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("Initialization of the process was not successful"), std::string::npos) << out;
    EXPECT_NE(out.find("Corvala Zelto Service: ServiceMain: Exit"), std::string::npos) << out;
    auto status = read_status_file(m.status_path());
    EXPECT_EQ(status["STATE"], "1");
    EXPECT_EQ(status["WIN32_EXIT_CODE"], std::to_string(c.code));
    const auto msgs = notify.messages(200ms);
    std::vector<std::string> states;
    for (const auto& s : msgs) {
      if (s.rfind("STATUS=", 0) == 0) states.push_back(s);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"STATUS=START_PENDING", "STATUS=RUNNING", "STATUS=STOPPED"}));
    EXPECT_TRUE(has(msgs, "READY=1")) << ::testing::PrintToString(msgs);
    // Nothing is left behind for a client to find.
    EXPECT_FALSE(service_reachable());
  }
}

TEST(CorvZeltoSrv, FailuresOfTheServiceManagerCallsTakeTheirRoads) {
  struct Case {
    const char* fault;
    const char* line;
    bool runs;          // the worker starts (and must be stopped)
    const char* state;  // last status in the file ("" when none was written)
    const char* exit_code;
    const char* check_point;
    int process_exit;  // a failure of the service ends the process with its error
  };
  const Case cases[] = {
      // The first report fails: logged, and the service goes on.
      {"service_set_status", "Corvala Zelto Service: ServiceMain: SetServiceStatus returned error\n", true, "1", "0",
       "3", 0},
      // No control handler: nothing is reported, the main routine ends at once (the line has no end).
      {"service_register_handler", "Corvala Zelto Service: ServiceMain: RegisterServiceCtrlHandler returned error[",
       false, "", "", "", 8},
      // No stop event: STOPPED with the system error and check point 1.
      {"service_stop_event", "Corvala Zelto Service: ServiceMain: CreateEvent(g_ServiceStopEvent) returned error\n",
       false, "1", "8", "1", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ServiceMachine m;
    auto p = m.start({{"ZELTO_FAULTS", c.fault}});
    if (c.runs) {
      ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
      p->signal(SIGTERM);
    }
    EXPECT_EQ(p->wait(), c.process_exit);
    const std::string out = m.output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("Corvala Zelto Service: ServiceMain: Exit\n"), std::string::npos) << out;
    auto status = read_status_file(m.status_path());
    if (c.state[0] == '\0') {
      EXPECT_TRUE(status.empty());
      continue;
    }
    EXPECT_EQ(status["STATE"], c.state);
    EXPECT_EQ(status["WIN32_EXIT_CODE"], c.exit_code);
    EXPECT_EQ(status["CHECKPOINT"], c.check_point);
  }
}

TEST(CorvZeltoSrv, SocketIsTheServicesWithModeSixSixtyAndALockBesideIt) {
  ServiceMachine m;
  auto p = m.start();
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  struct stat st {};
  ASSERT_EQ(lstat(service_socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, geteuid());
  struct stat lock {};
  ASSERT_EQ(lstat(service_socket_lock_path().c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST(CorvZeltoSrv, StopDuringARequestTakesEffectAfterTheReplyAndThePendingRequest) {
  ServiceMachine m;
  // No sound server: every attempt fails at once, so the request is four passes and three
  // pauses, scaled down here.
  auto p = m.start({{"PULSE_SERVER", "unix:" + m.root() + "/no-such-server"}, {"ZELTO_TIME_SCALE", "0.1"}});
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  ServiceCall first(0);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(wait_for_text(m.output_path(), "Recv: device= 0"));
  // A second request is sent while the first is handled, before the stop comes.
  ServiceCall pending(2);
  ASSERT_TRUE(pending.ok()) << pending.error();
  p->signal(SIGTERM);
  auto reply = first.reply(10s);
  ASSERT_TRUE(reply.has_value()) << m.output();
  EXPECT_EQ(*reply, (ServiceRateRecord{0, 0, 0, 0, 0}));
  std::vector<uint8_t> raw;
  ASSERT_TRUE(pending.reply(10s, &raw).has_value()) << m.output();
  EXPECT_EQ(raw, std::vector<uint8_t>(12, 0));
  EXPECT_EQ(p->wait(), 0);
  const std::string out = m.output();
  EXPECT_NE(out.find("retry_count = 3"), std::string::npos) << out;
  EXPECT_LT(position(out, "SERVICE_CONTROL_STOP Request"), position(out, "TX: ACK= 0  Device= 0  Freq= 0"));
  EXPECT_LT(position(out, "Recv: device= 2"), position(out, "ServiceWorkerThread: Exit")) << out;
  EXPECT_LT(out.rfind("Setting the Read Event..."), position(out, "ServiceWorkerThread: Exit"));
}

TEST(CorvZeltoSrv, AnswersBothFlowsFromARealSoundServer) {
  ServiceMachine m;
  PulseSetup setup;
  setup.sinks.push_back(NullEndpoint("speaker", "Speakers (Desk)", 44100, 2));
  setup.sources.push_back(NullEndpoint("microphone", "Microphone (Desk)", 16000, 1));
  setup.default_sink = "speaker";
  setup.default_source = "microphone";
  PulseDaemon daemon(setup);
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  auto p = m.start({{"PULSE_SERVER", daemon.server()}});
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  ServiceTestClient c;

  EXPECT_EQ(c.request(0, 10s), (ServiceRateRecord{0, 0, 48000, 1, 0})) << m.output();
  // A microphone already at 16 kHz is only tested.
  EXPECT_EQ(c.request(1, 10s), (ServiceRateRecord{0, 1, 16000, 1, 0})) << m.output();

  // What the service wrote is what a program of the user reads back: the speaker now mixes at
  // 48 kHz stereo.
  auto values = platform::audio::read_endpoint_values(platform::audio::DataFlow::Render, "speaker");
  ASSERT_EQ(values.size(), 1u);
  auto format = platform::audio::decode_wave_format(values[0].second);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->samples_per_sec, 48000u);
  EXPECT_EQ(format->channels, 2);
  EXPECT_TRUE(platform::audio::read_endpoint_values(platform::audio::DataFlow::Capture, "microphone").empty());

  const std::string out = m.output();
  EXPECT_NE(out.find("Device name: \"Speakers (Desk)\""), std::string::npos) << out;
  EXPECT_NE(out.find("Speaker Sampling Freq set to 48000KHz"), std::string::npos) << out;
  EXPECT_NE(out.find("TX: ACK= 1  Device= 1  Freq= 16000"), std::string::npos) << out;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
