// The real corvzeltosrv against a sound server that stops answering (its process stopped): a
// request ends as a failure within the time Norvex waits for the reply, the service answers again
// once the server does, and a stop that arrives during such a request ends the service within the
// stop time-out its systemd unit gives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;

namespace {

// How long Norvex waits for the service's reply.
constexpr auto kClientReplyBound = 10s;
// Requests are waited for this much longer, so that an answer that comes too late is measured.
constexpr auto kPatience = 3 * kClientReplyBound;

// TimeoutStopSec of the service's unit in seconds; 0 when the unit has no such line.
int unit_stop_timeout_s() {
  std::ifstream in(std::string(ZELTO_SOURCE_DIR) + "/packaging/corvzeltosrv.service.in");
  const std::string key = "TimeoutStopSec=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoi(line.substr(key.size()));
  }
  return 0;
}

PulseSetup desk_endpoints() {
  PulseSetup setup;
  setup.sinks.push_back(NullEndpoint("speaker", "Speakers (Desk)", 44100, 2));
  setup.sources.push_back(NullEndpoint("microphone", "Microphone (Desk)", 44100, 1));
  setup.default_sink = "speaker";
  setup.default_source = "microphone";
  return setup;
}

// The service serving from a private sound server, and a client of it.
struct ServiceWithServer {
  ServiceMachine machine;
  PulseDaemon daemon{desk_endpoints()};
  std::unique_ptr<ChildProcess> service;
  ServiceTestClient client;

  // Empty when all is up; else what went wrong.
  std::string start() {
    if (!daemon.ok()) return daemon.log();
    service = machine.start({{"PULSE_SERVER", daemon.server()}});
    if (!wait_for_service_objects(10s)) return machine.output();
    return std::string();
  }
};

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(CorvZeltoSrvStalledServer, RequestEndsAsAFailureWithinTheClientsWaitAndTheNextOneIsServed) {
  struct Case {
    uint16_t device;
    const char* what;
  };
  for (const Case& c : {Case{kServiceDeviceRender, "speaker"}, Case{kServiceDeviceCapture, "microphone"}}) {
    SCOPED_TRACE(c.what);
    ServiceWithServer s;
    ASSERT_EQ(s.start(), "");
    ServiceMachine& m = s.machine;
    ServiceTestClient& client = s.client;
    PulseDaemon& daemon = s.daemon;

    daemon.pause();
    const auto sent = std::chrono::steady_clock::now();
    const auto reply = client.request(c.device, kPatience);
    const auto took = std::chrono::steady_clock::now() - sent;
    daemon.resume();
    std::cout << c.what << ": a request against the stopped server took " << ms(took) << " ms\n";
    ASSERT_TRUE(reply.has_value()) << m.output();
    EXPECT_EQ(*reply, (ServiceRateRecord{0, c.device, 0, 0, 0}));
    EXPECT_LT(took, kClientReplyBound) << m.output();
    EXPECT_NE(m.output().find("The sound server did not answer in time (2000 ms for a call, 3000 ms for the "
                              "request); the request is answered as a failure"),
              std::string::npos)
        << m.output();

    // Nothing of the stall stays with the service.
    EXPECT_EQ(client.request(c.device, kClientReplyBound), (ServiceRateRecord{0, c.device, 48000, 1, 0})) << m.output();
    s.service->signal(SIGTERM);
    EXPECT_EQ(s.service->wait(), 0);
  }
}

TEST(CorvZeltoSrvStalledServer, StopDuringARequestEndsTheServiceWithinItsUnitsStopTimeout) {
  const int stop_timeout_s = unit_stop_timeout_s();
  ASSERT_GT(stop_timeout_s, 0);
  ServiceWithServer s;
  ASSERT_EQ(s.start(), "");
  ServiceMachine& m = s.machine;
  ServiceTestClient& client = s.client;
  PulseDaemon& daemon = s.daemon;
  auto& p = s.service;

  daemon.pause();
  std::optional<ServiceRateRecord> reply;
  // The speaker's request is the longest: four passes with their pauses.
  std::thread asking([&] { reply = client.request(kServiceDeviceRender, kPatience); });
  ASSERT_TRUE(wait_for_text(m.output_path(), "Recv: device= 0")) << m.output();
  const auto stop_sent = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  const int exit_code = p->wait(std::chrono::seconds(3 * stop_timeout_s));
  const auto took = std::chrono::steady_clock::now() - stop_sent;
  asking.join();
  daemon.resume();
  std::cout << "the stop during the request took " << ms(took) << " ms; the unit allows " << stop_timeout_s << " s\n";
  EXPECT_EQ(exit_code, 0) << m.output();
  EXPECT_LT(took, std::chrono::seconds(stop_timeout_s)) << m.output();
  // The request in hand was answered before the service stopped.
  ASSERT_TRUE(reply.has_value()) << m.output();
  EXPECT_EQ(*reply, (ServiceRateRecord{0, kServiceDeviceRender, 0, 0, 0}));
}

}  // namespace
