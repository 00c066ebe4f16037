// The format changer against a real sound server: a private PulseAudio daemon per test, with the
// endpoints each case needs, and the endpoint store below a temporary machine root. Pauses between
// passes run on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "platform/audio/endpoint_store.h"
#include "platform/audio/server_wait.h"
#include "platform/audio/wave_format.h"
#include "platform/os/clock.h"
#include "platform/os/fault.h"
#include "service/format_changer.h"
#include "service/format_images.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using platform::audio::DataFlow;
using platform::audio::PropertyKey;
using service::FormatImage;
using namespace zelto::common;

namespace {

std::vector<uint8_t> image(FormatImage i) {
  std::vector<uint8_t> out(platform::audio::kWaveFormatExtensibleBytes);
  platform::audio::encode_wave_format(service::format_image(i), out.data());
  return out;
}

// A 40-byte format blob no image equals: 44.1 kHz float with the given channels and a marker in
// the valid-bits field, so every key's previous value can be told apart.
std::vector<uint8_t> old_format(uint16_t channels, uint16_t marker) {
  // The mono case passes a different fifth argument to make_extensible than every other channel
  // count does. Only the channel count and the marker vary between callers.
  auto f =
      platform::audio::make_extensible(44100, channels, 32, channels == 1 ? 4 : 3, platform::audio::kSubtypeIeeeFloat);
  // The marker replaces the valid-bits value after the format is built. Keys seeded with 0xA to
  // 0xD then hold distinct bytes, so restoring one key from another key's value would fail the
  // comparison.
  f.valid_bits_per_sample = marker;
  std::vector<uint8_t> out(platform::audio::kWaveFormatExtensibleBytes);
  platform::audio::encode_wave_format(f, out.data());
  return out;
}

// Lays v into the first 8 bytes and fills the rest of the buffer with 0xEE. A write that changes
// only the leading 8 bytes therefore leaves a tail the test can still see.
std::vector<uint8_t> engine_value(uint64_t v, std::size_t size = 16) {
  std::vector<uint8_t> out(size, 0xEE);
  // Least significant byte first: byte i holds bits 8i to 8i+7, so 0x1234 starts with 0x34, then
  // 0x12, then zeros.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Keys the endpoint's values by property name so whole stores compare with ==. Note that keys[...]
// on a key absent from the store yields an empty vector, which fails any comparison with an image.
std::map<std::string, std::vector<uint8_t>> stored(DataFlow flow, const std::string& id) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& [key, bytes] : platform::audio::read_endpoint_values(flow, id)) {
    out[platform::audio::property_value_name(key)] = bytes;
  }
  return out;
}

std::string name(const PropertyKey& k) { return platform::audio::property_value_name(k); }

// The rate of the flow's default endpoint's mix format as any program of the machine sees it.
uint32_t mix_rate(DataFlow flow) {
  // Each step reports failure as a negative result, and any failure makes the function return 0. A
  // test expecting 44100 then fails its expectation instead of touching a null pointer.
  std::shared_ptr<platform::audio::DeviceEnumerator> e;
  std::shared_ptr<platform::audio::Device> d;
  std::shared_ptr<platform::audio::AudioClient> client;
  platform::audio::WaveFormat mix{};
  if (platform::audio::create_device_enumerator(&e) < 0 ||
      e->get_default_audio_endpoint(flow, platform::audio::Role::Console, &d) < 0 ||
      d->activate_audio_client(&client) < 0 || client->get_mix_format(&mix) < 0) {
    return 0;
  }
  return mix.samples_per_sec;
}

// The engine keys of a Windows endpoint that has them: EngineFormatA-D and EngineValueA.
void seed_engine_keys(DataFlow flow, const std::string& id, uint16_t channels) {
  // These are five values, one per key. The ASSERT below returns only from this helper, so a
  // failed write does not stop the calling test by itself.
  platform::audio::StoredValues v = {{service::PKEY_EngineFormatA, old_format(channels, 0xA)},
                                     {service::PKEY_EngineFormatB, old_format(channels, 0xB)},
                                     {service::PKEY_EngineFormatC, old_format(channels, 0xC)},
                                     {service::PKEY_EngineFormatD, old_format(channels, 0xD)},
                                     {service::PKEY_EngineValueA, engine_value(0x1234)}};
  ASSERT_EQ(platform::audio::write_endpoint_values(flow, id, v), 0);
}

class FormatChangerTest : public ::testing::Test {
 protected:
  // The daemon must have started before ScopedPulseServer points the process at it. On failure the
  // daemon's log is printed, and the ASSERT leaves start only.
  void start(const PulseSetup& setup) {
    daemon_ = std::make_unique<PulseDaemon>(setup);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    server_ = std::make_unique<ScopedPulseServer>(daemon_->server());
  }
  // The manual clock makes pauses advance now_ms and count sleeps without real waiting. TearDown
  // removes injected faults and the clock so neither carries into the next test.
  void SetUp() override { platform::set_clock(&clock_); }
  void TearDown() override {
    platform::clear_faults();
    platform::set_clock(nullptr);
  }
  // Only the device field of the request is set. In the expected records, the second field echoes
  // the device, the third is the rate answered and the fourth is 1 when a rate was answered, 0
  // when none was.
  ServiceRateRecord ask(uint16_t device) {
    ServiceRateRecord req{}, reply{};
    req.device = device;
    changer_.process_rcv_data(req, &reply);
    return reply;
  }

  // Members are destroyed in reverse order: changer_ first, then the server, daemon and clock, and
  // the temporary machine root with its endpoint store last.
  ScopedMachine machine_;
  // Captures at debug level so the tests can count debug lines; counts accumulate over every loop
  // case within a test.
  LogCapture log_{ZELTO_DBG_DBG};
  platform::ManualClock clock_;
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<ScopedPulseServer> server_;
  service::FormatChanger changer_;
};

// The sink under test becomes the default next to a fixed 48 kHz mono microphone. one_source below
// mirrors this with a fixed stereo 48 kHz speaker.
PulseSetup one_sink(uint32_t rate, uint32_t channels, const std::string& description = "Speakers (Test)") {
  PulseSetup s;
  s.sinks.push_back(NullEndpoint("spk", description, rate, channels));
  s.sources.push_back(NullEndpoint("mic", "Microphone (Test)", 48000, 1));
  s.default_sink = "spk";
  s.default_source = "mic";
  return s;
}

PulseSetup one_source(uint32_t rate, uint32_t channels) {
  PulseSetup s;
  s.sinks.push_back(NullEndpoint("spk", "Speakers (Test)", 48000, 2));
  s.sources.push_back(NullEndpoint("mic", "Microphone (Test)", rate, channels));
  s.default_sink = "spk";
  s.default_source = "mic";
  return s;
}

// Stereo render takes image A for the device format and C for all four engine formats. No sleep
// happens because the first pass succeeds.
TEST_F(FormatChangerTest, StereoSpeakerAt44kIsSwitchedTo48kWithImagesAAndC) {
  start(one_sink(44100, 2));
  seed_engine_keys(DataFlow::Render, "spk", 2);
  EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 48000, 1, 0}));
  auto keys = stored(DataFlow::Render, "spk");
  EXPECT_EQ(keys[name(service::PKEY_AudioEngine_DeviceFormat)], image(FormatImage::A));
  for (const PropertyKey* k : {&service::PKEY_EngineFormatA, &service::PKEY_EngineFormatB, &service::PKEY_EngineFormatC,
                               &service::PKEY_EngineFormatD}) {
    EXPECT_EQ(keys[name(*k)], image(FormatImage::C)) << name(*k);
  }
  // 100000 lands in the leading 8 bytes, and the seeded 0xEE tail must survive unchanged.
  EXPECT_EQ(keys[name(service::PKEY_EngineValueA)], engine_value(100000)) << "only the first 8 bytes change";
  EXPECT_EQ(log_.count("Speaker Sampling Freq set to 48000KHz"), 1);
  EXPECT_EQ(log_.count("Device name: \"Speakers (Test)\""), 1);
  EXPECT_EQ(clock_.sleeps(), 0u);
}

// Mono capture takes image B for the device format and D for the engine formats; only
// EngineFormatD is checked here.
TEST_F(FormatChangerTest, MonoMicrophoneGetsImagesBAndD) {
  start(one_source(44100, 1));
  seed_engine_keys(DataFlow::Capture, "mic", 1);
  EXPECT_EQ(ask(kServiceDeviceCapture), (ServiceRateRecord{0, 1, 48000, 1, 0}));
  auto keys = stored(DataFlow::Capture, "mic");
  EXPECT_EQ(keys[name(service::PKEY_AudioEngine_DeviceFormat)], image(FormatImage::B));
  EXPECT_EQ(keys[name(service::PKEY_EngineFormatD)], image(FormatImage::D));
  EXPECT_EQ(log_.count("Mic Sampling Freq set to 48000KHz"), 1);
}

// With no seeded engine keys the store ends with exactly one key, so the request created none of
// the missing engine values.
TEST_F(FormatChangerTest, EndpointWithoutEngineKeysHasOnlyItsDeviceFormatRewritten) {
  start(one_sink(22050, 2));
  EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 48000, 1, 0}));
  auto keys = stored(DataFlow::Render, "spk");
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[name(service::PKEY_AudioEngine_DeviceFormat)], image(FormatImage::A));
  EXPECT_EQ(log_.count("varConfigBuf.vt!=VT_BLOB"), 3);
}

// Each case gets a fresh daemon. Neither store gains a value, so an endpoint already at 48 kHz or
// 16 kHz is answered at its own rate without being rewritten.
TEST_F(FormatChangerTest, EndpointAlready48kOr16kIsOnlyTestedAndAnswersItsOwnRate) {
  struct Case {
    uint32_t rate;
    uint16_t device;
    uint32_t answer;
  };
  for (const Case& c : {Case{48000, kServiceDeviceRender, 48000}, Case{16000, kServiceDeviceRender, 16000},
                        Case{16000, kServiceDeviceCapture, 16000}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " device " + std::to_string(c.device));
    start(c.device == kServiceDeviceRender ? one_sink(c.rate, 2) : one_source(c.rate, 1));
    EXPECT_EQ(ask(c.device), (ServiceRateRecord{0, c.device, c.answer, 1, 0}));
    EXPECT_TRUE(stored(DataFlow::Render, "spk").empty());
    EXPECT_TRUE(stored(DataFlow::Capture, "mic").empty());
    // Reset server before daemon, the reverse of start's order, before the next case starts its
    // own daemon.
    server_.reset();
    daemon_.reset();
  }
}

// Six channels fail every pass. Each request sleeps three times, summing to 6000 ms for the
// speaker and 1500 ms for the microphone on the manual clock, and answers no rate.
TEST_F(FormatChangerTest, SixChannelsKeepTheirFormatsAndFailEveryPassWithThePauses) {
  struct Case {
    uint16_t device;
    DataFlow flow;
    const char* id;
    uint64_t paused_ms;
  };
  for (const Case& c : {Case{kServiceDeviceRender, DataFlow::Render, "spk", 6000},
                        Case{kServiceDeviceCapture, DataFlow::Capture, "mic", 1500}}) {
    SCOPED_TRACE(c.id);
    start(c.device == kServiceDeviceRender ? one_sink(44100, 6) : one_source(44100, 6));
    seed_engine_keys(c.flow, c.id, 6);
    // Taken after seeding, so the comparison below covers every engine key as well as whatever
    // device format was stored.
    const auto before = stored(c.flow, c.id);
    const uint64_t t0 = clock_.now_ms();
    const uint64_t sleeps0 = clock_.sleeps();
    EXPECT_EQ(ask(c.device), (ServiceRateRecord{0, c.device, 0, 0, 0}));
    EXPECT_EQ(clock_.now_ms() - t0, c.paused_ms);
    EXPECT_EQ(clock_.sleeps() - sleeps0, 3u);
    auto after = stored(c.flow, c.id);
    // The device format was stored unchanged, every engine key is back where it was.
    for (const auto& [key, bytes] : before) EXPECT_EQ(after[key], bytes) << key;
    server_.reset();
    daemon_.reset();
  }
  // One line per case, because log_ spans both loop iterations.
  EXPECT_EQ(log_.count("retry_count = 3"), 2);
}

// A default endpoint whose description names the phone is refused both by PickDevice directly and
// through a request. The two log counts cover both calls together, and nothing is written to the
// store.
TEST_F(FormatChangerTest, PhoneEndpointAsDefaultIsNeverSwitched) {
  start(one_sink(44100, 2, "Speakers (Corvala DeskPhone)"));
  EXPECT_EQ(changer_.PickDevice(service::kFlowRender, 48000), platform::audio::kEFail);
  EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 0, 0, 0}));
  EXPECT_EQ(log_.count("Do not use Corvala DeskPhone as default device"), 9);
  EXPECT_EQ(log_.count("Exited due to invalid default device"), 8);
  EXPECT_TRUE(stored(DataFlow::Render, "spk").empty());
}

// The added sink carries the vendor and product properties, and the log shows the phone's
// description in place of the server's own "UsbAudio".
TEST_F(FormatChangerTest, EndpointOfTheEmulatedDeviceIsKnownByItsUsbIdentity) {
  // Whatever the server calls it, an endpoint of the app's vendor and product is the phone's.
  install_deskphone_endpoint_names(kDefaultUsbVendorId);
  PulseSetup s = one_sink(48000, 2);
  start(s);
  ASSERT_EQ(
      daemon_->pactl({"load-module", "module-null-sink", "sink_name=usbspk", "rate=44100",
                      "sink_properties='device.description=UsbAudio device.vendor.id=1209 device.product.id=0047'"}),
      0);
  // Makes the vendor-tagged sink the default so PickDevice sees it instead of spk.
  ASSERT_TRUE(daemon_->set_default_sink("usbspk"));
  EXPECT_EQ(changer_.PickDevice(service::kFlowRender, 48000), platform::audio::kEFail);
  EXPECT_EQ(log_.count("Device name: \"Speakers (Corvala DeskPhone)\""), 1);
  EXPECT_TRUE(stored(DataFlow::Render, "usbspk").empty());
  // Removes the naming rule installed above; TearDown does not do this.
  platform::audio::set_endpoint_naming_rule(nullptr);
}

// One injected failure makes the 48 kHz test fail. The request then answers 16000, with image E
// for the device format and G for the engine keys.
TEST_F(FormatChangerTest, FailedTestAt48kFallsBackTo16k) {
  start(one_sink(44100, 2));
  seed_engine_keys(DataFlow::Render, "spk", 2);
  // A count of 1 fails only the next initialize call, so the 16 kHz pass runs normally.
  platform::inject_fault("audio_client_initialize", 1);
  EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 16000, 1, 0}));
  auto keys = stored(DataFlow::Render, "spk");
  EXPECT_EQ(keys[name(service::PKEY_AudioEngine_DeviceFormat)], image(FormatImage::E));
  EXPECT_EQ(keys[name(service::PKEY_EngineFormatB)], image(FormatImage::G));
  EXPECT_EQ(log_.count("48000 AUDCLNT_E_UNSUPPORTED_FORMAT, GetLastError: 0x88890008"), 1);
  EXPECT_EQ(log_.count("*** Default Speaker does not support 48KHZ sampling freq.***"), 1);
  EXPECT_EQ(log_.count("After rollback: Render device details"), 1);
}

// Three starting states are checked, each followed by a request that fails outright.
TEST_F(FormatChangerTest, RollbackPutsEveryKeyBackIntoItsStateBeforeTheRequest) {
  // Each key is restored from its own previous value, and a key that had no stored value before
  // the request (on this platform the device format usually has none: the endpoint shows its
  // device's own format) has none afterwards, so the endpoint follows its device again.
  struct Case {
    const char* what;
    bool device_format_stored;
    bool engine_keys;
  };
  // Accumulates because log_ spans the loop; each failed request adds 8 rollback lines.
  int rollbacks = 0;
  for (const Case& c : {Case{"nothing stored", false, false}, Case{"engine keys only", false, true},
                        Case{"device format and engine keys", true, true}}) {
    SCOPED_TRACE(c.what);
    start(one_sink(44100, 2));
    if (c.engine_keys) seed_engine_keys(DataFlow::Render, "spk", 2);
    if (c.device_format_stored) {
      ASSERT_EQ(platform::audio::write_endpoint_values(DataFlow::Render, "spk",
                                                       {{service::PKEY_AudioEngine_DeviceFormat, old_format(2, 0x5)}}),
                0);
    }
    const auto before = stored(DataFlow::Render, "spk");
    // A count of -1 keeps initialize failing through both the 48 kHz and 16 kHz passes, so the
    // request ends with no rate and rolls back.
    platform::inject_fault("audio_client_initialize", -1);
    EXPECT_EQ(ask(kServiceDeviceRender), (ServiceRateRecord{0, 0, 0, 0, 0}));
    platform::clear_faults();
    EXPECT_EQ(stored(DataFlow::Render, "spk"), before);
    rollbacks += 8;
    EXPECT_EQ(log_.count("After rollback: Render device details"), rollbacks);
    // The endpoint mixes at what it mixed at before: its device's 44.1 kHz, or the stored format.
    EXPECT_EQ(mix_rate(DataFlow::Render), 44100u);
    // The store lives under machine_ and outlives each daemon. It is emptied so the next case
    // starts from only what it seeds.
    ASSERT_EQ(platform::audio::clear_endpoint_values(DataFlow::Render, "spk"), 0);
    server_.reset();
    daemon_.reset();
  }
}

// Here the store is restored even though the server stopped answering during rollback.
TEST_F(FormatChangerTest, RollbackWithTheServerHungPutsTheSavedValuesBackInTheStoreAlone) {
  start(one_sink(44100, 2));
  seed_engine_keys(DataFlow::Render, "spk", 2);
  const auto before = stored(DataFlow::Render, "spk");
  // The request's budget, shortened: the server is given up on after one wait of 200 ms.
  const platform::audio::ServerWaitBudget budget(std::chrono::milliseconds(200), std::chrono::milliseconds(1000));
  // PickDevice returns 1 on success; the stored image A shows the switch happened before the
  // server is paused.
  ASSERT_EQ(changer_.PickDevice(service::kFlowRender, 48000), 1);
  ASSERT_EQ(stored(DataFlow::Render, "spk")[name(service::PKEY_AudioEngine_DeviceFormat)], image(FormatImage::A));
  daemon_->pause();
  // The paused daemon cannot answer, so rollback returns a negative result yet still writes the
  // saved values to the store.
  EXPECT_LT(changer_.rollback_sampling_freq(service::kFlowRender), 0);
  daemon_->resume();
  EXPECT_TRUE(budget.ran_out());
  // Every key is back, the device format (stored by the request alone) gone again.
  EXPECT_EQ(stored(DataFlow::Render, "spk"), before);
  EXPECT_EQ(log_.count("Rollback of \"spk\" made in the endpoint store alone, the sound server not answering: done"),
            1);
}

// The default moves to "other" after the switch. Rollback is then skipped: "other" stays empty and
// spk keeps image A.
TEST_F(FormatChangerTest, RollbackLeavesAnEndpointThatIsNoLongerTheDefault) {
  PulseSetup s = one_sink(44100, 2);
  s.sinks.push_back(NullEndpoint("other", "Headphones (Test)", 44100, 2));
  start(s);
  ASSERT_EQ(changer_.PickDevice(service::kFlowRender, 48000), 1);
  ASSERT_TRUE(daemon_->set_default_sink("other"));
  EXPECT_EQ(changer_.rollback_sampling_freq(service::kFlowRender), service::kRollbackSkipped);
  EXPECT_EQ(log_.count("Rollback skipped"), 1);
  EXPECT_TRUE(stored(DataFlow::Render, "other").empty());
  EXPECT_EQ(stored(DataFlow::Render, "spk")[name(service::PKEY_AudioEngine_DeviceFormat)], image(FormatImage::A));
}

// Nothing listens at this socket under the machine root, so every enumerator creation fails. The
// capture reply keeps its device field 1 with no rate, after three pauses.
TEST_F(FormatChangerTest, NoSoundServerFailsEveryAttemptAtTheEnumerator) {
  ScopedPulseServer nowhere("unix:" + machine_.root() + "/no-server");
  EXPECT_EQ(ask(kServiceDeviceCapture), (ServiceRateRecord{0, 1, 0, 0, 0}));
  EXPECT_EQ(log_.count("Unable to instantiate device enumerator: 88890010"), 16);
  EXPECT_EQ(clock_.sleeps(), 3u);
}

// Device 2 is neither render nor capture. The reply is all zeros, the receipt is logged, and no
// endpoint is looked up, since no device name is logged.
TEST_F(FormatChangerTest, UnknownDeviceReturnsAtOnce) {
  EXPECT_EQ(ask(2), ServiceRateRecord{});
  EXPECT_EQ(log_.count("Recv:: device = 2"), 1);
  EXPECT_EQ(log_.count("Device name"), 0);
}

}  // namespace
