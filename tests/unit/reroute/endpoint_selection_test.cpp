// Re-route mode's endpoint selection against a private sound server, with and without the real
// sampling-rate service: which endpoint is taken, the 16 kHz / 48 kHz rule, the rate published
// for the soft USB device, and the failure rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/log.h"
#include "media/reroute/endpoint_selection.h"
#include "platform/os/fault.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
namespace pa = platform::audio;

namespace {

// A default endpoint with this display name is refused before any of its details are queried.
constexpr const char* kPhoneSpeakers = "Speakers (Corvala DeskPhone)";

// Builds a server with one sink and one source, each also the default.
PulseSetup endpoints(const NullEndpoint& sink, const NullEndpoint& source) {
  PulseSetup s;
  s.sinks.push_back(sink);
  s.sources.push_back(source);
  s.default_sink = sink.name;
  s.default_source = source.name;
  return s;
}

// Each test runs its own sound server. PickDevice writes the device, client, mix format and rate
// into this fixture's fields, and the chosen rate into sd_.
class PickDeviceTest : public ::testing::Test {
 protected:
  // The rates the selection publishes land on a device of this test's own.
  // The device whose rates a pick sets: the test's own.
  SoftDevice sd_;
  void SetUp() override { fresh_case(); }
  // Each case of a table starts from the program's start values and an empty log.
  void fresh_case() {
    sd_.pb_samp_freq.store(kDefaultSampleRate);
    sd_.cp_samp_freq.store(kDefaultSampleRate);
    device_.reset();
    client_.reset();
    log_.reset();
    log_ = std::make_unique<LogCapture>(ZELTO_DBG_DBG);
  }
  void TearDown() override { platform::clear_faults(); }

  void start(const PulseSetup& setup) {
    // The previous server's variable is restored before the next one is pointed at.
    server_.reset();
    daemon_.reset();
    daemon_ = std::make_unique<PulseDaemon>(setup);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    server_ = std::make_unique<ScopedPulseServer>(daemon_->server());
  }
  // Waits up to 10 seconds for the service's objects before a pick may ask the service for
  // anything.
  void start_service(std::map<std::string, std::string> env = {}) {
    service_ = machine_.start(std::move(env));
    ASSERT_TRUE(wait_for_service_objects(10s)) << machine_.output();
  }
  // The failure checks expect all four outputs cleared. Because rate_ starts at -1, a 0 afterwards
  // shows that PickDevice wrote it.
  int32_t pick(int flow) { return PickDevice(&device_, &client_, &mix_, flow, &rate_, sd_); }
  void expect_no_outputs() {
    EXPECT_EQ(device_, nullptr);
    EXPECT_EQ(client_, nullptr);
    EXPECT_EQ(mix_, pa::WaveFormat{});
    EXPECT_EQ(rate_, 0);
  }

  // The machine root of this process and of the service, when one runs.
  ServiceMachine machine_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<ScopedPulseServer> server_;
  std::unique_ptr<ChildProcess> service_;
  std::shared_ptr<pa::Device> device_;
  std::shared_ptr<pa::AudioClient> client_;
  pa::WaveFormat mix_{};
  int32_t rate_ = -1;
};

TEST_F(PickDeviceTest, EndpointsAt48kOr16kAreTakenWithoutAskingTheService) {
  struct Case {
    int flow;
    NullEndpoint sink;
    NullEndpoint source;
    std::string expected_id;
    uint32_t rate;
    uint16_t channels;
    const char* name_line;
  };
  // The endpoint for the other direction may sit at 44100 without effect, since only the flow's
  // endpoint is queried. Only that flow's published rate changes; the other keeps
  // kDefaultSampleRate.
  const Case cases[] = {
      {kRenderFlow,
       {"spk", "Desk Speakers", 48000, 2},
       {"mic", "Desk Mic", 48000, 1},
       "spk",
       48000,
       2,
       "Def Render  Device name: \"Desk Speakers\""},
      {kCaptureFlow,
       {"spk", "Desk Speakers", 44100, 2},
       {"mic", "Desk Mic", 16000, 1},
       "mic",
       16000,
       1,
       "Def Capture  Device name: \"Desk Mic\""},
      {kRenderFlow,
       {"spk", "Desk Speakers", 16000, 1},
       {"mic", "Desk Mic", 44100, 2},
       "spk",
       16000,
       1,
       "Def Render  Device name: \"Desk Speakers\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_line);
    fresh_case();
    start(endpoints(c.sink, c.source));
    ASSERT_EQ(pick(c.flow), kPickDeviceSucceeded) << log_->text();
    ASSERT_NE(device_, nullptr);
    EXPECT_EQ(device_->id(), c.expected_id);
    EXPECT_NE(client_, nullptr);
    EXPECT_EQ(mix_.samples_per_sec, c.rate);
    EXPECT_EQ(mix_.channels, c.channels);
    EXPECT_EQ(rate_, static_cast<int32_t>(c.rate));
    EXPECT_EQ((c.flow == kCaptureFlow ? sd_.cp_samp_freq : sd_.pb_samp_freq).load(), c.rate);
    EXPECT_EQ((c.flow == kCaptureFlow ? sd_.pb_samp_freq : sd_.cp_samp_freq).load(), kDefaultSampleRate);
    EXPECT_EQ(log_->count(c.name_line), 1) << log_->text();
    // Each detail line appears once, and neither a service request nor a second query after a set
    // is logged.
    EXPECT_EQ(
        log_->count(std::string("1 Query: ") + (c.flow == kCaptureFlow ? "Capture" : "Render") + " device details"), 1);
    EXPECT_EQ(log_->count("SamplesPerSec\t" + std::to_string(c.rate)), 1);
    EXPECT_EQ(log_->count("Post request to service"), 0);
    EXPECT_EQ(log_->count("2 After set:"), 0);
  }
}

// The refusal comes before the details query, so there is no "1 Query:" line and the published
// rate is left alone.
TEST_F(PickDeviceTest, PhonesOwnEndpointAsDefaultIsRefused) {
  start(endpoints({"phone_spk", kPhoneSpeakers, 48000, 2}, {"mic", "Desk Mic", 48000, 1}));
  EXPECT_EQ(pick(kRenderFlow), pa::kEFail);
  expect_no_outputs();
  EXPECT_EQ(sd_.pb_samp_freq.load(), kDefaultSampleRate);
  EXPECT_EQ(log_->count("Def Render  Device name: \"Speakers (Corvala DeskPhone)\""), 1);
  EXPECT_EQ(log_->count("1 Query:"), 0);
}

// The server's own error is passed back, distinct from kEFail and kAudclntEUnsupportedFormat, and
// is logged as hr=0x followed by eight hex digits.
TEST_F(PickDeviceTest, NoDefaultSinkGivesTheServersAnswerAndKeepsTheRate) {
  PulseSetup no_sinks;
  no_sinks.sources.push_back({"mic", "Desk Mic", 48000, 1});
  no_sinks.default_source = "mic";
  start(no_sinks);
  const int32_t hr = pick(kRenderFlow);
  EXPECT_TRUE(pa::failed(hr));
  EXPECT_NE(hr, pa::kEFail);
  EXPECT_NE(hr, pa::kAudclntEUnsupportedFormat);
  expect_no_outputs();
  EXPECT_EQ(sd_.pb_samp_freq.load(), kDefaultSampleRate);
  char line[32];
  std::snprintf(line, sizeof line, "hr=0x%08x", static_cast<unsigned>(hr));
  EXPECT_EQ(log_->count(line), 1) << log_->text();
}

// One named call is made to fail per case. The log is not reset between cases, so each count is
// compared with the count before the pick. 80004005 and -2147467259 are the same 32-bit value
// printed in hex and as a signed number (0x80004005 minus 2^32).
TEST_F(PickDeviceTest, EachFailingCallEndsThePickWithItsLineAndNoOutputs) {
  struct Case {
    const char* fault;
    const char* line;
  };
  const Case cases[] = {
      {"create_device_enumerator", "Unable to instantiate device enumerator: 80004005"},
      {"get_default_audio_endpoint", "hr=0x80004005"},
      {"device_open_property_store", "Unable to retrieve property -2147467259"},
      {"property_store_get", "Unable to format -2147467259"},
      {"device_activate", "hr=0x80004005"},
      {"audio_client_get_mix_format", "hr=0x80004005"},
  };
  start(endpoints({"spk", "Desk Speakers", 48000, 2}, {"mic", "Desk Mic", 48000, 1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sd_.pb_samp_freq.store(kDefaultSampleRate);
    const int before = log_->count(c.line);
    platform::inject_fault(c.fault);
    EXPECT_EQ(pick(kRenderFlow), pa::kEFail);
    expect_no_outputs();
    EXPECT_EQ(sd_.pb_samp_freq.load(), kDefaultSampleRate);
    EXPECT_EQ(log_->count(c.line), before + 1) << log_->text();
    EXPECT_NE(log_->text().find(std::string("ERR: (   PickDevice:")), std::string::npos);
  }
}

// With no service, the request fails, yet the endpoint's 44100 is still published. SamplesPerSec
// 44100 appears twice, once in the first query and once in the query after the set.
TEST_F(PickDeviceTest, EndpointAt44kWithoutTheServiceIsUnsupportedAndItsRateIsPublished) {
  start(endpoints({"spk", "Desk Speakers", 44100, 2}, {"mic", "Desk Mic", 48000, 1}));
  EXPECT_EQ(pick(kRenderFlow), pa::kAudclntEUnsupportedFormat);
  expect_no_outputs();
  EXPECT_EQ(sd_.pb_samp_freq.load(), 44100u);
  EXPECT_EQ(log_->count("Post request to service"), 1);
  EXPECT_EQ(log_->count("CorvalaZeltoService is not existed.. please reinstall Zelto SW"), 1) << log_->text();
  EXPECT_EQ(log_->count("Initialization of the process was not successful"), 1);
  EXPECT_EQ(log_->count("2 After set: Render device details"), 1);
  EXPECT_EQ(log_->count("SamplesPerSec\t44100"), 2);
}

// The service answers with an ACK naming the flow and 48000, after which the mix, the returned
// rate and the published rate are all 48000.
TEST_F(PickDeviceTest, EndpointAt44kIsSwitchedTo48kByTheRunningService) {
  struct Case {
    int flow;
    NullEndpoint sink;
    NullEndpoint source;
    std::atomic<uint32_t>* published;
    const char* after_line;
  };
  Case cases[] = {
      {kRenderFlow,
       {"spk", "Desk Speakers", 44100, 2},
       {"mic", "Desk Mic", 48000, 1},
       &sd_.pb_samp_freq,
       "2 After set: Render device details"},
      {kCaptureFlow,
       {"spk2", "Desk Speakers", 48000, 2},
       {"mic2", "Desk Mic", 44100, 1},
       &sd_.cp_samp_freq,
       "2 After set: Capture device details"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.after_line);
    fresh_case();
    start(endpoints(c.sink, c.source));
    start_service();
    ASSERT_EQ(pick(c.flow), kPickDeviceSucceeded) << log_->text() << machine_.output();
    EXPECT_EQ(rate_, 48000);
    EXPECT_EQ(mix_.samples_per_sec, 48000u);
    EXPECT_EQ(c.published->load(), 48000u);
    EXPECT_EQ(log_->count("Post request to service"), 1);
    EXPECT_EQ(log_->count(c.after_line), 1);
    EXPECT_EQ(log_->count("Recv: ACK= 1  Device= " + std::to_string(c.flow) + "  Freq= 48000"), 1) << log_->text();
    // Each case stops its service and requires exit status 0, so the next case starts its own.
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0);
  }
}

}  // namespace
