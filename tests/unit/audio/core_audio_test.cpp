// Endpoints, defaults, mix format, initialisation and removal against a private sound server; the
// COM apartment count and the connection to the server.
#include "platform/audio/core_audio.h"

#include <set>
#include <string>
#include <vector>

#include "tests/unit/audio/core_audio_fixture.h"

namespace audio_test {
namespace {

using testing_support::NullEndpoint;
using testing_support::PulseSetup;

// A set, so the checks hold whatever order the enumerator returns endpoints in.
std::set<std::string> ids_of(const std::vector<std::shared_ptr<Device>>& devices) {
  std::set<std::string> out;
  for (const auto& d : devices) out.insert(d->id());
  return out;
}

// Uses EXPECT rather than ASSERT so it can return a value; on failure it returns the text of a
// default PropVariant.
std::string friendly_name(const std::shared_ptr<Device>& d) {
  std::shared_ptr<PropertyStore> store;
  EXPECT_EQ(d->open_property_store(StoreAccess::Read, &store), kSOk);
  PropVariant v;
  if (store) {
    EXPECT_EQ(store->get_value(kPkeyDeviceFriendlyName, &v), kSOk);
  }
  EXPECT_EQ(v.vt, VarType::LpWStr);
  return v.text;
}

// Sinks are render endpoints and sources capture endpoints, while a sink's .monitor source is
// neither: it is missing from the capture list and from get_device.
TEST_F(Endpoints, SinksAreRenderAndSourcesCaptureWithoutMonitors) {
  PulseSetup setup;
  setup.sinks = {{"desk_speakers", "Desk Speakers", 48000, 2}, {"hdmi", "HDMI Out", 44100, 2}};
  setup.sources = {{"desk_mic", "Desk Microphone", 16000, 1}};
  start(setup);
  std::vector<std::shared_ptr<Device>> devices;
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Render, kDeviceStateActive, &devices), kSOk);
  EXPECT_EQ(ids_of(devices), (std::set<std::string>{"desk_speakers", "hdmi"}));
  for (const auto& d : devices) EXPECT_EQ(d->flow(), DataFlow::Render);
  // Even kDeviceStateMaskAll finds only desk_mic, so no sink's monitor is listed as capture.
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Capture, kDeviceStateMaskAll, &devices), kSOk);
  EXPECT_EQ(ids_of(devices), (std::set<std::string>{"desk_mic"}));
  // at() rather than [], so an empty result fails the test instead of reading past the end.
  EXPECT_EQ(devices.at(0)->flow(), DataFlow::Capture);
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::All, kDeviceStateActive, &devices), kSOk);
  // Two sinks plus one source.
  EXPECT_EQ(devices.size(), 3u);
  // Only present endpoints exist on the server, so a mask without ACTIVE finds none.
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::All, kDeviceStateNotPresent, &devices), kSOk);
  EXPECT_TRUE(devices.empty());

  EXPECT_EQ(friendly_name(device("desk_speakers")), "Desk Speakers");
  EXPECT_EQ(friendly_name(device("desk_mic")), "Desk Microphone");
  uint32_t state = 0;
  ASSERT_EQ(device("hdmi")->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateActive);

  std::shared_ptr<Device> d;
  EXPECT_EQ(enumerator_->get_device("desk_speakers.monitor", &d), kENotFound);
  EXPECT_EQ(enumerator_->get_device("no_such_endpoint", &d), kENotFound);
  // d is still null after both failed lookups.
  EXPECT_EQ(d, nullptr);
}

// The server has one default sink and one default source, so all three roles give the same
// endpoint for a flow.
TEST_F(Endpoints, DefaultOfEachFlowIsTheServersForEveryRole) {
  PulseSetup setup;
  setup.sinks = {{"a_sink", "A"}, {"b_sink", "B"}};
  setup.sources = {{"a_source", "A in"}, {"b_source", "B in"}};
  setup.default_sink = "b_sink";
  setup.default_source = "a_source";
  start(setup);
  for (Role role : {Role::Console, Role::Multimedia, Role::Communications}) {
    std::shared_ptr<Device> d;
    ASSERT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Render, role, &d), kSOk);
    EXPECT_EQ(d->id(), "b_sink");
    ASSERT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Capture, role, &d), kSOk);
    EXPECT_EQ(d->id(), "a_source");
    EXPECT_EQ(d->flow(), DataFlow::Capture);
  }
  // A monitor as the default source is no capture endpoint.
  ASSERT_TRUE(daemon_->set_default_source("a_sink.monitor"));
  std::shared_ptr<Device> d;
  // The server's default source is now a monitor, so capture has no default and d is left null.
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Capture, Role::Console, &d), kENotFound);
  EXPECT_EQ(d, nullptr);
}

TEST_F(Endpoints, NoSinkMeansNoDefaultRenderEndpoint) {
  // A server with no sinks or sources: neither flow has a default.
  start(PulseSetup{});
  std::shared_ptr<Device> d;
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console, &d), kENotFound);
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Capture, Role::Console, &d), kENotFound);
}

// Starts the server by hand rather than with start, so the naming rule is in place before the
// enumerator is created.
TEST_F(Endpoints, NamingRuleSeesTheServersProperties) {
  PulseSetup setup;
  setup.sinks = {{"plain", "Plain Out"}};
  daemon_ = std::make_unique<testing_support::PulseDaemon>(setup);
  ASSERT_TRUE(daemon_->ok()) << daemon_->log();
  server_ = std::make_unique<testing_support::ScopedPulseServer>(daemon_->server());
  set_endpoint_naming_rule([](const EndpointProperties& p) {
    std::string driver;
    // Keeps the last device.class among the server's properties; an endpoint without one gets an
    // empty driver.
    for (const auto& [k, v] : p.properties) {
      if (k == "device.class") driver = v;
    }
    return std::string(p.flow == DataFlow::Render ? "Speakers (" : "Microphone (") + p.description + ", " + driver +
           ")";
  });
  ASSERT_EQ(create_device_enumerator(&enumerator_), kSOk);
  // Plain Out comes from the sink's description and abstract from its device.class property.
  EXPECT_EQ(friendly_name(device("plain")), "Speakers (Plain Out, abstract)");
  // Puts back the default naming for the tests that follow.
  set_endpoint_naming_rule(nullptr);
}

// bits is the container size and valid_bits the bits that carry the sample; mask is the extensible
// channel mask, and is_float picks IEEE float over PCM.
struct SpecCase {
  NullEndpoint sink;
  uint16_t bits;
  uint16_t valid_bits;
  uint32_t mask;
  bool is_float;
};

TEST_F(Endpoints, MixFormatIsTheDevicesOwnSpecAsExtensible) {
  // Masks follow the extensible channel bits: 0x4 front centre for mono, 0x3 front left and right
  // for stereo, 0x3F for 5.1. s24-32le keeps 24 bits in a 32-bit container, and alaw is shown as
  // 16-bit PCM.
  const SpecCase cases[] = {
      {{"s16_stereo", "", 44100, 2, "s16le"}, 16, 16, 0x3, false},
      {{"float_mono", "", 48000, 1, "float32le"}, 32, 32, 0x4, true},
      {{"six", "", 44100, 6, "s16le", "surround-51"}, 16, 16, 0x3F, false},
      {{"s32", "", 96000, 2, "s32le"}, 32, 32, 0x3, false},
      {{"s24", "", 48000, 2, "s24le"}, 24, 24, 0x3, false},
      {{"s24_32", "", 48000, 2, "s24-32le"}, 32, 24, 0x3, false},
      {{"u8", "", 8000, 1, "u8"}, 8, 8, 0x4, false},
      {{"alaw", "", 8000, 1, "alaw"}, 16, 16, 0x4, false},
  };
  PulseSetup setup;
  // All cases are sinks of one server, started once.
  for (const SpecCase& c : cases) setup.sinks.push_back(c.sink);
  start(setup);
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.sink.name);
    WaveFormat expected = make_extensible(c.sink.rate, static_cast<uint16_t>(c.sink.channels), c.bits, c.mask,
                                          c.is_float ? kSubtypeIeeeFloat : kSubtypePcm);
    // Only s24_32 has fewer valid bits than its container.
    expected.valid_bits_per_sample = c.valid_bits;
    EXPECT_EQ(mix(c.sink.name), expected);
    // The device format key shows the same record until one is stored.
    std::shared_ptr<PropertyStore> store;
    ASSERT_EQ(device(c.sink.name)->open_property_store(StoreAccess::Read, &store), kSOk);
    PropVariant v;
    ASSERT_EQ(store->get_value(kPkeyAudioEngineDeviceFormat, &v), kSOk);
    EXPECT_EQ(v.vt, VarType::Blob);
    EXPECT_EQ(v.blob, record_of(expected));
    // Other keys have no value until one is stored.
    ASSERT_EQ(store->get_value(kEngineFormatA, &v), kSOk);
    EXPECT_EQ(v.vt, VarType::Empty);
  }
}

TEST_F(Endpoints, InitializeTakesTheMixRateAndChannelsInAnySampleTypeTheServerHas) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  setup.sources = {{"mic", "Mic", 48000, 1, "float32le"}};
  start(setup);
  const WaveFormat spk = mix("spk");
  WaveFormat other_rate = spk;
  other_rate.samples_per_sec = 48000;
  // Keeps the byte rate consistent with the new rate, so the rate alone is what is refused.
  other_rate.avg_bytes_per_sec = 48000 * spk.block_align;
  // The shared engine converts sample types, not rates or channel counts: a program may stream
  // 16-bit PCM to an endpoint that mixes in float, as the re-route threads do.
  struct Case {
    const char* name;
    WaveFormat format;
    Hresult result;
  };
  const Case cases[] = {
      {"another rate", other_rate, kAudclntEUnsupportedFormat},
      {"another channel count", make_extensible(44100, 1, 16, 4, kSubtypePcm), kAudclntEUnsupportedFormat},
      {"16-bit float, which no server has", make_extensible(44100, 2, 16, 3, kSubtypeIeeeFloat),
       kAudclntEUnsupportedFormat},
      {"32-bit PCM", make_extensible(44100, 2, 32, 3, kSubtypePcm), kSOk},
      {"32-bit float", make_extensible(44100, 2, 32, 3, kSubtypeIeeeFloat), kSOk},
  };
  for (const Case& c : cases) {
    // A fresh client for each case, so no case meets kAudclntEAlreadyInitialized.
    EXPECT_EQ(client("spk")->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, c.format), c.result) << c.name;
  }
  EXPECT_EQ(
      client("mic")->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, make_extensible(48000, 1, 16, 4, kSubtypePcm)),
      kSOk)
      << "16-bit PCM from a float microphone";
  // Exclusive mode is refused even with the mix format itself.
  EXPECT_EQ(client("spk")->initialize(ShareMode::Exclusive, kFlags, kThirtyMs, 0, spk),
            kAudclntEExclusiveModeNotAllowed);

  std::shared_ptr<AudioClient> c = client("spk");
  std::shared_ptr<RenderClient> render;
  // Before initialise, buffer and service calls report kAudclntENotInitialized.
  EXPECT_EQ(c->get_render_client(&render), kAudclntENotInitialized);
  uint32_t frames = 0;
  EXPECT_EQ(c->get_buffer_size(&frames), kAudclntENotInitialized);
  ASSERT_EQ(c->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, spk), kSOk);
  EXPECT_EQ(c->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, spk), kAudclntEAlreadyInitialized);
  ASSERT_EQ(c->get_buffer_size(&frames), kSOk);
  EXPECT_EQ(frames, 1323u);  // 30 ms of 44.1 kHz
  EXPECT_EQ(c->get_render_client(&render), kSOk);
  std::shared_ptr<CaptureClient> capture;
  // A render endpoint hands out no capture client.
  EXPECT_EQ(c->get_capture_client(&capture), kAudclntEWrongEndpointType);
  int64_t def = 0, min = 0;
  ASSERT_EQ(c->get_device_period(&def, &min), kSOk);
  // In the units of kThirtyMs (300000 for 30 ms): a default period of 10 ms and a minimum of 3 ms.
  EXPECT_EQ(def, 100000);
  EXPECT_EQ(min, 30000);
  // Start needs the event the client asked to be driven by.
  EXPECT_EQ(c->start(), kAudclntEEventHandleNotSet);

  // A buffer shorter than two periods is made two periods long; capture at its float format.
  std::shared_ptr<AudioClient> mic = client("mic");
  const WaveFormat mic_format = mix("mic");
  EXPECT_EQ(mic_format.sub_format, kSubtypeIeeeFloat);
  // Asks for 10000, that is 1 ms, which is below two default periods of 10 ms each.
  ASSERT_EQ(mic->initialize(ShareMode::Shared, 0, 10000, 0, mic_format), kSOk);
  ASSERT_EQ(mic->get_buffer_size(&frames), kSOk);
  // Two periods, 20 ms, at 48 kHz: 48000 × 0.02 = 960 frames.
  EXPECT_EQ(frames, 960u);
  EXPECT_EQ(mic->get_capture_client(&capture), kSOk);
  EXPECT_EQ(mic->get_render_client(&render), kAudclntEWrongEndpointType);
}

// The same Device object follows its endpoint: unloading the sink's module marks it not present
// and fails its client, and loading it again makes it active.
TEST_F(Endpoints, RemovedEndpointIsNotPresentAndInvalidatesItsObjects) {
  PulseSetup setup;
  setup.sinks = {{"keep", "Keep"}};
  start(setup);
  // add_sink returns the module that unload takes later; kNoModule means it failed.
  const uint32_t module = daemon_->add_sink({"usb_headset", "USB Headset", 48000, 2});
  ASSERT_NE(module, testing_support::kNoModule);
  std::shared_ptr<Device> d = device("usb_headset");
  ASSERT_NE(d, nullptr);
  std::shared_ptr<AudioClient> c;
  ASSERT_EQ(d->activate_audio_client(&c), kSOk);
  // The format is taken while the sink is there, to initialise with after it is gone.
  const WaveFormat f = mix("usb_headset");
  ASSERT_TRUE(daemon_->unload(module));

  uint32_t state = 0;
  ASSERT_EQ(d->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateNotPresent);
  std::shared_ptr<AudioClient> again;
  EXPECT_EQ(d->activate_audio_client(&again), kAudclntEDeviceInvalidated);
  WaveFormat now;
  EXPECT_EQ(c->get_mix_format(&now), kAudclntEDeviceInvalidated);
  // The client made before removal is invalidated too, not just new activations.
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kAudclntEDeviceInvalidated);

  // Still known by its id, as not present, with the name it had.
  std::shared_ptr<Device> by_id;
  ASSERT_EQ(enumerator_->get_device("usb_headset", &by_id), kSOk);
  ASSERT_EQ(by_id->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateNotPresent);
  EXPECT_EQ(friendly_name(by_id), "USB Headset");
  std::vector<std::shared_ptr<Device>> devices;
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Render, kDeviceStateNotPresent, &devices), kSOk);
  EXPECT_EQ(ids_of(devices), (std::set<std::string>{"usb_headset"}));
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Render, kDeviceStateActive, &devices), kSOk);
  EXPECT_EQ(ids_of(devices), (std::set<std::string>{"keep"}));
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Capture, kDeviceStateMaskAll, &devices), kSOk);
  // The setup has no sources, so no capture endpoint is known, present or not.
  EXPECT_TRUE(devices.empty());

  // Back again, it is active.
  ASSERT_NE(daemon_->add_sink({"usb_headset", "USB Headset", 48000, 2}), testing_support::kNoModule);
  // d was obtained before the removal, yet it reads the current state.
  ASSERT_EQ(d->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateActive);
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Render, kDeviceStateNotPresent, &devices), kSOk);
  EXPECT_TRUE(devices.empty());
}

// Entries count per thread: a second multithreaded entry gives kSFalse and counts, a
// single-threaded one on the same thread gives kRpcEChangedMode and does not, so two uninitialize
// calls leave the thread outside any apartment.
TEST(ComApartment, EntriesCountPerThreadWithWindowsResults) {
  EXPECT_EQ(com_initialize(Apartment::MultiThreaded), kSOk);
  EXPECT_EQ(com_initialize(Apartment::MultiThreaded), kSFalse);
  EXPECT_EQ(com_initialize(Apartment::SingleThreaded), kRpcEChangedMode);
  std::thread([] {
    // Another thread starts outside any apartment.
    EXPECT_EQ(com_initialize(Apartment::SingleThreaded), kSOk);
    com_uninitialize();
  }).join();
  com_uninitialize();
  com_uninitialize();
  // With both entries released, the thread may choose a single-threaded apartment.
  EXPECT_EQ(com_initialize(Apartment::SingleThreaded), kSOk);
  com_uninitialize();
}

// PULSE_SERVER names a socket in an empty temporary folder, so there is nothing to connect to.
TEST(Connection, NoServerAnswersServiceNotRunning) {
  testing_support::TempDir dir;
  testing_support::ScopedPulseServer server("unix:" + dir.path() + "/nothing-here");
  std::shared_ptr<DeviceEnumerator> e;
  EXPECT_EQ(create_device_enumerator(&e), kAudclntEServiceNotRunning);
  // A failed creation leaves no enumerator behind.
  EXPECT_EQ(e, nullptr);
}

// Each daemon and its PULSE_SERVER last for one turn; a new enumerator each turn sees only that
// daemon's sink.
TEST(Connection, FollowsPulseServerFromOneDaemonToTheNext) {
  testing_support::ScopedMachine machine;
  for (const char* name : {"first_daemon_sink", "second_daemon_sink"}) {
    PulseSetup setup;
    setup.sinks = {{name, name}};
    testing_support::PulseDaemon daemon(setup);
    ASSERT_TRUE(daemon.ok()) << daemon.log();
    testing_support::ScopedPulseServer server(daemon.server());
    std::shared_ptr<DeviceEnumerator> e;
    ASSERT_EQ(create_device_enumerator(&e), kSOk);
    std::vector<std::shared_ptr<Device>> devices;
    ASSERT_EQ(e->enum_audio_endpoints(DataFlow::Render, kDeviceStateActive, &devices), kSOk);
    EXPECT_EQ(ids_of(devices), (std::set<std::string>{name}));
  }
}

}  // namespace
}  // namespace audio_test
