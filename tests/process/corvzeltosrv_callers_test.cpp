// The real corvzeltosrv program against its callers: hostile members of the users' group, callers
// outside it, two callers at once, a second instance, a kill, and runtime folders it must not use.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/service_control.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;

namespace {

// How soon the service answers a request that needs no sound server, whatever a hostile caller
// did before.
constexpr auto kAnswerBound = 1s;
// Without a sound server every attempt fails at once; the passes' pauses are scaled down so that a
// request for an endpoint takes well under a second.
constexpr const char* kFastTimeScale = "0.01";
// The user and group of nobody: outside the users' group.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

std::map<std::string, std::string> no_sound_server(const ServiceMachine& m) {
  return {{"PULSE_SERVER", "unix:" + m.root() + "/no-such-server"}, {"ZELTO_TIME_SCALE", kFastTimeScale}};
}

std::vector<uint8_t> record_bytes(uint16_t device) {
  std::vector<uint8_t> bytes(kServiceRateRecordBytes);
  ServiceRateRecord r{};
  r.device = device;
  encode_service_rate_record(r, bytes.data());
  return bytes;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// What a hostile caller leaves open while the next real request is made.
using Held = std::vector<std::unique_ptr<ServiceCall>>;

struct HostileRow {
  const char* name;
  std::function<Held()> act;
};

TEST(CorvZeltoSrvCallers, NoHostileCallerKeepsTheServiceFromAnsweringTheNextRequestWithinASecond) {
  const HostileRow rows[] = {
      {"connection flood, none writing",
       [] {
         Held held;
         for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<ServiceCall>(std::vector<uint8_t>{}));
         return held;
       }},
      {"connect and close at once, many times",
       [] {
         for (int i = 0; i < 500; ++i) ServiceCall gone{std::vector<uint8_t>{}};
         return Held{};
       }},
      {"short record, then nothing",
       [] {
         Held held;
         held.push_back(std::make_unique<ServiceCall>(std::vector<uint8_t>{1, 2, 3, 4, 5}));
         return held;
       }},
      {"short record, then closed",
       [] {
         ServiceCall gone{std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0}};
         return Held{};
       }},
      {"long record",
       [] {
         std::vector<uint8_t> bytes = record_bytes(2);
         bytes.resize(64 * 1024, 0x5A);
         Held held;
         held.push_back(std::make_unique<ServiceCall>(bytes));
         return held;
       }},
      {"garbage record",
       [] {
         Held held;
         held.push_back(std::make_unique<ServiceCall>(std::vector<uint8_t>(kServiceRateRecordBytes, 0xA5)));
         return held;
       }},
      {"connect and never write",
       [] {
         Held held;
         held.push_back(std::make_unique<ServiceCall>(std::vector<uint8_t>{}));
         return held;
       }},
      {"close before the reply",
       [] {
         ServiceCall gone(2);
         return Held{};
       }},
  };
  ServiceMachine m;
  // In real time: the callers' 1 s bounds are what is under test.
  auto p = m.start({{"PULSE_SERVER", "unix:" + m.root() + "/no-such-server"}});
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    Held held = row.act();
    ServiceCall next(2);
    ASSERT_TRUE(next.ok()) << next.error();
    std::vector<uint8_t> raw;
    EXPECT_TRUE(next.reply(kAnswerBound, &raw).has_value()) << m.output();
    EXPECT_EQ(raw, std::vector<uint8_t>(12, 0));
    EXPECT_TRUE(p->running());
    held.clear();
  }
  // What the hostile callers made the service write stays small.
  EXPECT_LT(m.output().size(), 64u * 1024u);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// A render request on an endpoint the service keeps failing to switch (seconds of passes), and a
// capture request made while it is handled: each caller gets the answer to its own request.
TEST(CorvZeltoSrvCallers, TwoOverlappingCallersEachGetTheirOwnAnswer) {
  ServiceMachine m;
  PulseSetup setup;
  // The phone's own speaker: refused on every pass.
  setup.sinks.push_back(NullEndpoint("phone_spk", "Speakers (Corvala DeskPhone)", 44100, 2));
  setup.sources.push_back(NullEndpoint("microphone", "Microphone (Desk)", 16000, 1));
  setup.default_sink = "phone_spk";
  setup.default_source = "microphone";
  PulseDaemon daemon(setup);
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  auto p = m.start({{"PULSE_SERVER", daemon.server()}, {"ZELTO_TIME_SCALE", "0.5"}});
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();

  ServiceCall render(kServiceDeviceRender);
  ASSERT_TRUE(render.ok());
  ASSERT_TRUE(wait_for_text(m.output_path(), "Recv: device= 0"));
  ServiceCall capture(kServiceDeviceCapture);
  ASSERT_TRUE(capture.ok());
  // The two requests overlap: the render request is still unanswered.
  ASSERT_FALSE(readable_now(render.fd())) << m.output();

  EXPECT_EQ(render.reply(20s), (ServiceRateRecord{0, 0, 0, 0, 0})) << m.output();
  EXPECT_EQ(capture.reply(20s), (ServiceRateRecord{0, kServiceDeviceCapture, 16000, kServiceAckDone, 0})) << m.output();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST(CorvZeltoSrvCallers, ASecondInstanceRefusesToStartAndTheFirstKeepsServing) {
  ServiceMachine m;
  auto first = m.start(no_sound_server(m));
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  ASSERT_TRUE(wait_for_text(m.output_path(), "Waiting for Write Event ..."));
  struct stat before {};
  ASSERT_EQ(lstat(service_socket_path().c_str(), &before), 0);
  const std::string status_before = read_file(m.status_path());

  const std::string second_output = m.root() + "/second-out.txt";
  auto second = m.start(no_sound_server(m), second_output);
  EXPECT_EQ(second->wait(), 1);
  const std::string out = read_file(second_output);
  EXPECT_NE(out.find("Another instance of the service holds " + service_socket_lock_path()), std::string::npos) << out;
  EXPECT_NE(out.find("Initialization of the process was not successful"), std::string::npos) << out;

  // The first one's socket and status are as they were, and it answers.
  struct stat after {};
  ASSERT_EQ(lstat(service_socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(m.status_path()), status_before);
  EXPECT_EQ(read_status_file(m.status_path())["PID"], std::to_string(first->pid()));
  EXPECT_TRUE(ServiceTestClient().request(2, 5s).has_value());
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

// The status file says RUNNING after a kill; the query says STOPPED, and the next start takes
// over the name the killed one left.
TEST(CorvZeltoSrvCallers, AfterAKillTheServiceIsStoppedAndTheNextStartServes) {
  ServiceMachine m;
  auto p = m.start(no_sound_server(m));
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  p->signal(SIGKILL);
  EXPECT_EQ(p->wait(), 128 + SIGKILL);
  EXPECT_EQ(read_status_file(m.status_path())["STATE"], "4");
  platform::ServiceStatus status;
  EXPECT_EQ(platform::query_service_status(kZeltoServiceName, kZeltoServiceUnit, &status), 0u);
  EXPECT_EQ(status.current_state, platform::kServiceStopped);

  auto next = m.start(no_sound_server(m), m.root() + "/next-out.txt");
  ASSERT_TRUE(wait_for_service_objects(10s)) << read_file(m.root() + "/next-out.txt");
  EXPECT_TRUE(ServiceTestClient().request(2, 5s).has_value());
  EXPECT_EQ(platform::query_service_status(kZeltoServiceName, kZeltoServiceUnit, &status), 0u);
  EXPECT_EQ(status.current_state, platform::kServiceRunning);
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);
}

// What stands in the runtime folder before the service starts: only a folder of the service's own
// user that no one else may write, and at the socket's name nothing or a stale socket. Anything
// else is named in a line and ends the service as a failure, left as it was.
TEST(CorvZeltoSrvCallers, RuntimeFolderAndSocketNameThatAreNotTheServicesAreRefused) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& folder)> arrange;
    const char* line;  // empty: the service starts
  };
  const Case cases[] = {
      {"folder others may write", false, [](const std::string& f) { chmod(f.c_str(), 0777); }, "The runtime folder "},
      {"folder the group may write", false, [](const std::string& f) { chmod(f.c_str(), 0775); },
       "The runtime folder "},
      {"folder of another user", true, [](const std::string& f) { (void)chown(f.c_str(), kNobody, kNoGroup); },
       "The runtime folder "},
      {"folder at the socket's name", false,
       [](const std::string&) { std::filesystem::create_directory(service_socket_path()); },
       "is there and is not a socket"},
      {"folder at the lock's name", false,
       [](const std::string&) { std::filesystem::create_directory(service_socket_lock_path()); },
       "Unable to take the lock "},
      {"file at the socket's name", false, [](const std::string&) { write_file(service_socket_path(), "x"); },
       "is there and is not a socket"},
      {"stale socket at the name", false,
       [](const std::string&) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, service_socket_path().c_str(), sizeof addr.sun_path - 1);
         (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         close(fd);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    ServiceMachine m;
    const std::string folder = m.root() + "/run/corvala";
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    c.arrange(folder);
    struct stat before {};
    const bool something_there = lstat(service_socket_path().c_str(), &before) == 0;
    auto p = m.start(no_sound_server(m));
    if (c.line[0] == '\0') {
      ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
      EXPECT_TRUE(ServiceTestClient().request(2, 5s).has_value());
      p->signal(SIGTERM);
      EXPECT_EQ(p->wait(), 0);
      continue;
    }
    EXPECT_NE(p->wait(), 0);
    const std::string out = m.output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (std::string(c.line) == "The runtime folder ") {
      EXPECT_NE(out.find(folder), std::string::npos) << out;
    }
    EXPECT_EQ(read_status_file(m.status_path())["STATE"], "1");
    EXPECT_NE(read_status_file(m.status_path())["WIN32_EXIT_CODE"], "0");
    struct stat after {};
    if (something_there) {
      ASSERT_EQ(lstat(service_socket_path().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// A caller outside the users' group that reaches the socket (its mode widened here) is closed
// without an answer; the others are still served. Needs root to be another user.
TEST(CorvZeltoSrvCallers, ACallerOutsideTheUsersGroupIsClosedWithoutAnAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  ServiceMachine m;
  auto p = m.start(no_sound_server(m));
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  // The way down to the socket, and the socket itself, open to everyone.
  for (std::filesystem::path at = service_socket_path(); at.has_parent_path() && at != "/"; at = at.parent_path()) {
    if (at.string().size() < m.root().size()) break;
    chmod(at.c_str(), std::filesystem::is_directory(at) ? 0755 : 0666);
  }
  const std::string path = service_socket_path();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: 0 when the service closed the connection without a reply.
    if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(10);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    uint8_t request[12] = {0, 0, 2, 0};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) _exit(0);
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) _exit(12);
    uint8_t reply[12];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    _exit(n > 0 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << m.output();
  ASSERT_TRUE(wait_for_text(m.output_path(), "Caller refused: pid " + std::to_string(child) + " uid 65534"));
  EXPECT_EQ(m.output().find("Recv: device= 2"), std::string::npos) << m.output();
  EXPECT_TRUE(ServiceTestClient().request(2, 5s).has_value());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
