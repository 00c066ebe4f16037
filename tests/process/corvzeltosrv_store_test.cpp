// The real corvzeltosrv and the endpoint store. A failed request leaves the store as it found it,
// so an endpoint whose device changes afterwards mixes at the device's new format and the next
// request is served. And a store path that holds no usable file (a FIFO, a directory, a 5 MB file)
// is named in a line, left as it is, and never keeps the service from answering or from stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/core_audio.h"
#include "platform/audio/endpoint_store.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;

namespace {

// How long Norvex waits for the service's reply.
constexpr auto kClientReplyBound = 10s;
// A stop without a request in hand takes well under a second; this is room for a busy machine.
constexpr auto kPromptStop = 5s;
constexpr std::uintmax_t kFiveMegabytes = 5 * 1024 * 1024;

// One request on a fresh connection to the service.
std::optional<ServiceRateRecord> ask(uint16_t device) {
  ServiceTestClient client;
  return client.request(device, kClientReplyBound);
}

// The mix format's rate of the default speaker as a program of the machine sees it; 0 on failure.
uint32_t speaker_mix_rate() {
  std::shared_ptr<platform::audio::DeviceEnumerator> e;
  std::shared_ptr<platform::audio::Device> d;
  std::shared_ptr<platform::audio::AudioClient> client;
  platform::audio::WaveFormat mix{};
  if (platform::audio::create_device_enumerator(&e) < 0 ||
      e->get_default_audio_endpoint(platform::audio::DataFlow::Render, platform::audio::Role::Console, &d) < 0 ||
      d->activate_audio_client(&client) < 0 || client->get_mix_format(&mix) < 0) {
    return 0;
  }
  return mix.samples_per_sec;
}

PulseSetup speaker_at(uint32_t rate) {
  PulseSetup setup;
  setup.sinks.push_back(NullEndpoint("speaker", "Speakers (Desk)", rate, 2));
  setup.sources.push_back(NullEndpoint("microphone", "Microphone (Desk)", 48000, 1));
  setup.default_sink = "speaker";
  setup.default_source = "microphone";
  return setup;
}

TEST(CorvZeltoSrvStore, FailedRequestLeavesNoFormatBehindSoTheReloadedSpeakerMixesAtItsNewRate) {
  ServiceMachine m;
  // The speaker is loaded apart, so that it can be loaded again at another rate.
  PulseSetup setup = speaker_at(48000);
  setup.sinks.clear();
  setup.default_sink.clear();
  PulseDaemon daemon(setup);
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  const uint32_t module = daemon.add_sink(NullEndpoint("speaker", "Speakers (Desk)", 44100, 2));
  ASSERT_NE(module, kNoModule);
  ASSERT_TRUE(daemon.set_default_sink("speaker"));
  ScopedPulseServer server(daemon.server());

  {
    // Every test of the endpoint fails, so every pass is rolled back; pauses shortened.
    auto p = m.start({{"PULSE_SERVER", daemon.server()},
                      {"ZELTO_FAULTS", "audio_client_initialize:*"},
                      {"ZELTO_TIME_SCALE", "0.1"}});
    ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
    EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 0, 0, 0})) << m.output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
  }
  // The speaker had no stored format before the request, and has none after it.
  EXPECT_TRUE(platform::audio::read_endpoint_values(platform::audio::DataFlow::Render, "speaker").empty());
  EXPECT_EQ(speaker_mix_rate(), 44100u);

  // The device changes: the speaker now mixes at its new rate, not at one the service left behind.
  ASSERT_TRUE(daemon.unload(module));
  ASSERT_NE(daemon.add_sink(NullEndpoint("speaker", "Speakers (Desk)", 48000, 2)), kNoModule);
  ASSERT_TRUE(daemon.set_default_sink("speaker"));
  EXPECT_EQ(speaker_mix_rate(), 48000u);

  // And the next request is served with the endpoint as it is.
  auto p = m.start({{"PULSE_SERVER", daemon.server()}});
  ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();
  EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 48000, 1, 0})) << m.output();
  EXPECT_TRUE(platform::audio::read_endpoint_values(platform::audio::DataFlow::Render, "speaker").empty());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST(CorvZeltoSrvStore, UnusableStoreFileIsNamedAndNeverKeepsTheServiceFromAnsweringOrStopping) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* problem;       // what the line says after the file's path
    uint32_t speaker_rate;     // the endpoint's own rate
    ServiceRateRecord answer;  // a speaker that needs no write works without the store
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       " is a FIFO, not a regular file", 44100, ServiceRateRecord{0, 0, 0, 0, 0}},
      {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       " is a directory, not a regular file", 48000, ServiceRateRecord{0, 0, 48000, 1, 0}},
      {"5 MB file",
       [](const std::string& path) {
         write_file(path, "Windows Registry Editor Version 5.00\n");
         std::filesystem::resize_file(path, kFiveMegabytes);
       },
       " holds 5242880 bytes, more than the 4194304 it may hold", 44100, ServiceRateRecord{0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceMachine m;
    const std::string path = platform::audio::endpoint_store_file();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    c.make(path);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    PulseDaemon daemon(speaker_at(c.speaker_rate));
    ASSERT_TRUE(daemon.ok()) << daemon.log();
    auto p = m.start({{"PULSE_SERVER", daemon.server()}, {"ZELTO_TIME_SCALE", "0.1"}});
    ASSERT_TRUE(wait_for_service_objects(10s)) << m.output();

    EXPECT_EQ(ask(kServiceDeviceRender), c.answer) << m.output();
    EXPECT_NE(m.output().find("Endpoint store not used: " + path + c.problem), std::string::npos) << m.output();
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);

    const auto stop_sent = std::chrono::steady_clock::now();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(kPromptStop), 0) << m.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, kPromptStop);
  }
}

}  // namespace
