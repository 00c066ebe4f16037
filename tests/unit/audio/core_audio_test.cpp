// Endpoints, defaults, property store, mix format and initialisation against a private sound
// server.
#include "platform/audio/core_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/audio/endpoint_store.h"
#include "platform/os/fault.h"
#include "tests/unit/audio/audio_test_support.h"

namespace audio_test {
namespace {

using testing_support::NullEndpoint;
using testing_support::PulseSetup;

constexpr int64_t kThirtyMs = 300000;
constexpr uint32_t kFlags = kStreamFlagsEventCallback | kStreamFlagsNoPersist;
constexpr PropertyKey kEngineFormatA{
    {0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}}, 0};
constexpr PropertyKey kEngineValueA{
    {0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}}, 1};

const WaveFormat kImageA = make_extensible(48000, 2, 16, 3, kSubtypePcm);
const WaveFormat kImageC = make_extensible(48000, 2, 32, 3, kSubtypeIeeeFloat);

std::set<std::string> ids_of(const std::vector<std::shared_ptr<Device>>& devices) {
  std::set<std::string> out;
  for (const auto& d : devices) out.insert(d->id());
  return out;
}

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

class Endpoints : public ServerTest {};

TEST_F(Endpoints, SinksAreRenderAndSourcesCaptureWithoutMonitors) {
  PulseSetup setup;
  setup.sinks = {{"desk_speakers", "Desk Speakers", 48000, 2}, {"hdmi", "HDMI Out", 44100, 2}};
  setup.sources = {{"desk_mic", "Desk Microphone", 16000, 1}};
  start(setup);
  std::vector<std::shared_ptr<Device>> devices;
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Render, kDeviceStateActive, &devices), kSOk);
  EXPECT_EQ(ids_of(devices), (std::set<std::string>{"desk_speakers", "hdmi"}));
  for (const auto& d : devices) EXPECT_EQ(d->flow(), DataFlow::Render);
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Capture, kDeviceStateMaskAll, &devices), kSOk);
  EXPECT_EQ(ids_of(devices), (std::set<std::string>{"desk_mic"}));
  EXPECT_EQ(devices.at(0)->flow(), DataFlow::Capture);
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::All, kDeviceStateActive, &devices), kSOk);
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
  EXPECT_EQ(d, nullptr);
}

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
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Capture, Role::Console, &d), kENotFound);
  EXPECT_EQ(d, nullptr);
}

TEST_F(Endpoints, NoSinkMeansNoDefaultRenderEndpoint) {
  start(PulseSetup{});
  std::shared_ptr<Device> d;
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console, &d), kENotFound);
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Capture, Role::Console, &d), kENotFound);
}

TEST_F(Endpoints, NamingRuleSeesTheServersProperties) {
  PulseSetup setup;
  setup.sinks = {{"plain", "Plain Out"}};
  daemon_ = std::make_unique<testing_support::PulseDaemon>(setup);
  ASSERT_TRUE(daemon_->ok()) << daemon_->log();
  server_ = std::make_unique<testing_support::ScopedPulseServer>(daemon_->server());
  set_endpoint_naming_rule([](const EndpointProperties& p) {
    std::string driver;
    for (const auto& [k, v] : p.properties) {
      if (k == "device.class") driver = v;
    }
    return std::string(p.flow == DataFlow::Render ? "Speakers (" : "Microphone (") + p.description +
           ", " + driver + ")";
  });
  ASSERT_EQ(create_device_enumerator(&enumerator_), kSOk);
  EXPECT_EQ(friendly_name(device("plain")), "Speakers (Plain Out, abstract)");
  set_endpoint_naming_rule(nullptr);
}

struct SpecCase {
  NullEndpoint sink;
  uint16_t bits;
  uint16_t valid_bits;
  uint32_t mask;
  bool is_float;
};

TEST_F(Endpoints, MixFormatIsTheDevicesOwnSpecAsExtensible) {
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
  for (const SpecCase& c : cases) setup.sinks.push_back(c.sink);
  start(setup);
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.sink.name);
    WaveFormat expected = make_extensible(c.sink.rate, static_cast<uint16_t>(c.sink.channels), c.bits, c.mask,
                                          c.is_float ? kSubtypeIeeeFloat : kSubtypePcm);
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

// The store file with its hex lists joined back into one line each.
std::string store_text() {
  std::string text = testing_support::read_file(endpoint_store_file());
  for (size_t at; (at = text.find("\\\n  ")) != std::string::npos;) text.erase(at, 4);
  return text;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string out = "hex:";
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += (i == 0 ? "" : ",") + std::string(b);
  }
  return out;
}

TEST_F(Endpoints, PropertyStoreRoundTripsThroughTheStoreFile) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  setup.sources = {{"mic", "Mic", 44100, 1}};
  start(setup);
  std::shared_ptr<PropertyStore> store;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
  const PropVariant blob = blob_value(record_of(kImageC));
  ASSERT_EQ(store->set_value(kEngineFormatA, blob), kSOk);
  // Another writer changes the file between this store's open and its commit.
  ASSERT_EQ(write_endpoint_values(DataFlow::Capture, "mic", {{kEngineValueA, {1, 2, 3, 4, 5, 6, 7, 8}}}), 0);
  ASSERT_EQ(store->commit(), kSOk);

  const std::string text = store_text();
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Endpoints\\Render\\spk\\Properties]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0\"=" + hex_of(record_of(kImageC))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Endpoints\\Capture\\mic\\Properties]"),
            std::string::npos);
  EXPECT_NE(text.find("\"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},1\"=hex:01,02,03,04,05,06,07,08"),
            std::string::npos)
      << text;

  struct stat st {};
  ASSERT_EQ(stat(endpoint_store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((machine_.root() + "/var/lib/corvala").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A fresh store of either endpoint reads what was written.
  std::shared_ptr<PropertyStore> again;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::Read, &again), kSOk);
  PropVariant v;
  ASSERT_EQ(again->get_value(kEngineFormatA, &v), kSOk);
  EXPECT_EQ(v.vt, VarType::Blob);
  EXPECT_EQ(v.blob, record_of(kImageC));
  ASSERT_EQ(device("mic")->open_property_store(StoreAccess::Read, &again), kSOk);
  ASSERT_EQ(again->get_value(kEngineValueA, &v), kSOk);
  EXPECT_EQ(v.blob, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Clearing an endpoint leaves the other's keys.
  ASSERT_EQ(clear_endpoint_values(DataFlow::Render, "spk"), 0);
  EXPECT_TRUE(read_endpoint_values(DataFlow::Render, "spk").empty());
  EXPECT_EQ(read_endpoint_values(DataFlow::Capture, "mic").size(), 1u);
}

TEST_F(Endpoints, ReadOnlyStoreRefusesChanges) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  start(setup);
  std::shared_ptr<PropertyStore> store;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::Read, &store), kSOk);
  const PropVariant blob = blob_value(record_of(kImageA));
  EXPECT_EQ(store->set_value(kPkeyAudioEngineDeviceFormat, blob), kStgEAccessDenied);
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
  PropVariant name;
  name.vt = VarType::LpWStr;
  name.text = "Renamed";
  EXPECT_EQ(store->set_value(kPkeyDeviceFriendlyName, name), kEInvalidArg);
  EXPECT_FALSE(testing_support::file_exists(endpoint_store_file()));
}

TEST_F(Endpoints, StoredDeviceFormatBecomesTheMixFormatWhenUsable) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  start(setup);
  const WaveFormat own = mix("spk");
  ASSERT_EQ(own.samples_per_sec, 44100u);

  WaveFormat unusable = kImageA;
  unusable.block_align = 3;
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    WaveFormat expected;
  };
  const Case cases[] = {
      // Unusable values first: a 48 kHz stream may move the idle null sink to 48 kHz.
      {"inconsistent block align", record_of(unusable), own},
      {"too short", std::vector<uint8_t>(20, 0xFE), own},
      {"image A", record_of(kImageA), kImageA},
      {"image C", record_of(kImageC), kImageC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<PropertyStore> store;
    ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
    ASSERT_EQ(store->set_value(kPkeyAudioEngineDeviceFormat, blob_value(c.stored)), kSOk);
    ASSERT_EQ(store->commit(), kSOk);
    // The same client sees the new format, as the service's second query does.
    std::shared_ptr<AudioClient> ac = client("spk");
    WaveFormat f;
    ASSERT_EQ(ac->get_mix_format(&f), kSOk);
    EXPECT_EQ(f, c.expected);
    EXPECT_EQ(ac->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, f), kSOk);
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
    EXPECT_EQ(client("spk")->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, c.format), c.result) << c.name;
  }
  EXPECT_EQ(client("mic")->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, make_extensible(48000, 1, 16, 4, kSubtypePcm)),
            kSOk)
      << "16-bit PCM from a float microphone";
  EXPECT_EQ(client("spk")->initialize(ShareMode::Exclusive, kFlags, kThirtyMs, 0, spk),
            kAudclntEExclusiveModeNotAllowed);

  std::shared_ptr<AudioClient> c = client("spk");
  std::shared_ptr<RenderClient> render;
  EXPECT_EQ(c->get_render_client(&render), kAudclntENotInitialized);
  uint32_t frames = 0;
  EXPECT_EQ(c->get_buffer_size(&frames), kAudclntENotInitialized);
  ASSERT_EQ(c->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, spk), kSOk);
  EXPECT_EQ(c->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, spk), kAudclntEAlreadyInitialized);
  ASSERT_EQ(c->get_buffer_size(&frames), kSOk);
  EXPECT_EQ(frames, 1323u);  // 30 ms of 44.1 kHz
  EXPECT_EQ(c->get_render_client(&render), kSOk);
  std::shared_ptr<CaptureClient> capture;
  EXPECT_EQ(c->get_capture_client(&capture), kAudclntEWrongEndpointType);
  int64_t def = 0, min = 0;
  ASSERT_EQ(c->get_device_period(&def, &min), kSOk);
  EXPECT_EQ(def, 100000);
  EXPECT_EQ(min, 30000);
  // Start needs the event the client asked to be driven by.
  EXPECT_EQ(c->start(), kAudclntEEventHandleNotSet);

  // A buffer shorter than two periods is made two periods long; capture at its float format.
  std::shared_ptr<AudioClient> mic = client("mic");
  const WaveFormat mic_format = mix("mic");
  EXPECT_EQ(mic_format.sub_format, kSubtypeIeeeFloat);
  ASSERT_EQ(mic->initialize(ShareMode::Shared, 0, 10000, 0, mic_format), kSOk);
  ASSERT_EQ(mic->get_buffer_size(&frames), kSOk);
  EXPECT_EQ(frames, 960u);
  EXPECT_EQ(mic->get_capture_client(&capture), kSOk);
  EXPECT_EQ(mic->get_render_client(&render), kAudclntEWrongEndpointType);
}

TEST_F(Endpoints, RemovedEndpointIsNotPresentAndInvalidatesItsObjects) {
  PulseSetup setup;
  setup.sinks = {{"keep", "Keep"}};
  start(setup);
  const uint32_t module = daemon_->add_sink({"usb_headset", "USB Headset", 48000, 2});
  ASSERT_NE(module, testing_support::kNoModule);
  std::shared_ptr<Device> d = device("usb_headset");
  ASSERT_NE(d, nullptr);
  std::shared_ptr<AudioClient> c;
  ASSERT_EQ(d->activate_audio_client(&c), kSOk);
  const WaveFormat f = mix("usb_headset");
  ASSERT_TRUE(daemon_->unload(module));

  uint32_t state = 0;
  ASSERT_EQ(d->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateNotPresent);
  std::shared_ptr<AudioClient> again;
  EXPECT_EQ(d->activate_audio_client(&again), kAudclntEDeviceInvalidated);
  WaveFormat now;
  EXPECT_EQ(c->get_mix_format(&now), kAudclntEDeviceInvalidated);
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
  EXPECT_TRUE(devices.empty());

  // Back again, it is active.
  ASSERT_NE(daemon_->add_sink({"usb_headset", "USB Headset", 48000, 2}), testing_support::kNoModule);
  ASSERT_EQ(d->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateActive);
  ASSERT_EQ(enumerator_->enum_audio_endpoints(DataFlow::Render, kDeviceStateNotPresent, &devices), kSOk);
  EXPECT_TRUE(devices.empty());
}

TEST_F(Endpoints, FaultPointsFailTheirCalls) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  setup.default_sink = "spk";
  start(setup);
  std::shared_ptr<Device> d = device("spk");
  std::shared_ptr<AudioClient> c = client("spk");
  const WaveFormat f = mix("spk");
  std::shared_ptr<PropertyStore> store;
  ASSERT_EQ(d->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
  const PropVariant v = blob_value(record_of(kImageA));

  struct Case {
    const char* point;
    std::function<Hresult()> call;
  };
  const Case cases[] = {
      {"com_initialize", [] { return com_initialize(Apartment::MultiThreaded); }},
      {"create_device_enumerator", [] { std::shared_ptr<DeviceEnumerator> e; return create_device_enumerator(&e); }},
      {"get_default_audio_endpoint", [&] { std::shared_ptr<Device> x; return enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console, &x); }},
      {"enumerator_get_device", [&] { std::shared_ptr<Device> x; return enumerator_->get_device("spk", &x); }},
      {"device_open_property_store", [&] { std::shared_ptr<PropertyStore> s; return d->open_property_store(StoreAccess::Read, &s); }},
      {"device_activate", [&] { std::shared_ptr<AudioClient> x; return d->activate_audio_client(&x); }},
      {"property_store_get", [&] { PropVariant x; return store->get_value(kPkeyDeviceFriendlyName, &x); }},
      {"property_store_set", [&] { return store->set_value(kEngineFormatA, v); }},
      {"property_store_commit", [&] { return store->commit(); }},
      {"audio_client_get_mix_format", [&] { WaveFormat x; return c->get_mix_format(&x); }},
      {"audio_client_get_device_period", [&] { int64_t a, b; return c->get_device_period(&a, &b); }},
  };
  for (const Case& k : cases) {
    platform::inject_fault(k.point);
    EXPECT_EQ(k.call(), kEFail) << k.point;
    EXPECT_TRUE(succeeded(k.call())) << k.point << " fails once only";
    if (std::string(k.point) == "com_initialize") com_uninitialize();
  }
  platform::inject_fault("audio_client_initialize");
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kAudclntEUnsupportedFormat);
  set_initialize_fault_result(kAudclntEEndpointCreateFailed);
  platform::inject_fault("audio_client_initialize");
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kAudclntEEndpointCreateFailed);
  set_initialize_fault_result(kAudclntEUnsupportedFormat);
  ASSERT_EQ(c->initialize(ShareMode::Shared, kStreamFlagsEventCallback, kThirtyMs, 0, f), kSOk);

  const Case after_init[] = {
      {"audio_client_set_event_handle", [&] { return c->set_event_handle(platform::create_event("", platform::ResetMode::Auto, false)); }},
      {"audio_client_get_current_padding", [&] { uint32_t p; return c->get_current_padding(&p); }},
      {"audio_client_get_render_client", [&] { std::shared_ptr<RenderClient> r; return c->get_render_client(&r); }},
      {"audio_client_get_session_control", [&] { std::shared_ptr<SessionControl> r; return c->get_session_control(&r); }},
      {"audio_client_start", [&] { return c->start(); }},
      {"audio_client_stop", [&] { return c->stop(); }},
  };
  for (const Case& k : after_init) {
    platform::inject_fault(k.point);
    EXPECT_EQ(k.call(), kEFail) << k.point;
    EXPECT_TRUE(succeeded(k.call())) << k.point << " fails once only";
  }
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(c->get_render_client(&render), kSOk);
  uint8_t* data = nullptr;
  platform::inject_fault("render_get_buffer");
  EXPECT_EQ(render->get_buffer(10, &data), kEFail);
  ASSERT_EQ(render->get_buffer(10, &data), kSOk);
  platform::inject_fault("render_release_buffer");
  EXPECT_EQ(render->release_buffer(10, 0), kEFail);
  // The buffer went back with the failure: the stream is not left waiting for it.
  EXPECT_EQ(render->release_buffer(10, 0), kAudclntEOutOfOrder);
  ASSERT_EQ(render->get_buffer(10, &data), kSOk);
  EXPECT_EQ(render->release_buffer(10, 0), kSOk);
  platform::clear_faults();
}

TEST_F(Endpoints, HungServerFailsCallsWithinTheReplyLimit) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  start(setup);
  std::shared_ptr<Device> d = device("spk");
  std::shared_ptr<AudioClient> c = client("spk");
  const WaveFormat f = mix("spk");
  daemon_->pause();
  const auto began = std::chrono::steady_clock::now();
  std::shared_ptr<Device> x;
  EXPECT_EQ(enumerator_->get_device("spk", &x), kAudclntEServiceNotRunning);
  const auto took = std::chrono::steady_clock::now() - began;
  daemon_->resume();
  // Given up after the reply limit (3 s), not waiting for ever.
  EXPECT_LT(took, std::chrono::seconds(6));
  // The server answers again: the same objects work.
  EXPECT_EQ(enumerator_->get_device("spk", &x), kSOk);
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kSOk);
}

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
  EXPECT_EQ(com_initialize(Apartment::SingleThreaded), kSOk);
  com_uninitialize();
}

TEST(Connection, NoServerAnswersServiceNotRunning) {
  testing_support::TempDir dir;
  testing_support::ScopedPulseServer server("unix:" + dir.path() + "/nothing-here");
  std::shared_ptr<DeviceEnumerator> e;
  EXPECT_EQ(create_device_enumerator(&e), kAudclntEServiceNotRunning);
  EXPECT_EQ(e, nullptr);
}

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
