// Calls that fail: each fault point fails its call, and a hung server fails calls within the reply
// limit without breaking the objects once it answers again.
#include "platform/audio/core_audio.h"

#include <chrono>

#include "platform/os/fault.h"
#include "tests/unit/audio/core_audio_fixture.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;

// Each fault point given to inject_fault makes the next call that passes it return kEFail; the
// identical call after it must succeed, so one injection is spent on one call.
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

  // A fault point's name paired with a call that passes it.
  struct Case {
    const char* point;
    std::function<Hresult()> call;
  };
  // clang-format off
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
  // clang-format on
  for (const Case& k : cases) {
    platform::inject_fault(k.point);
    EXPECT_EQ(k.call(), kEFail) << k.point;
    EXPECT_TRUE(succeeded(k.call())) << k.point << " fails once only";
    // The retry entered the apartment, so one uninitialize leaves this thread as it was.
    if (std::string(k.point) == "com_initialize") com_uninitialize();
  }
  // An injected initialize fault returns kAudclntEUnsupportedFormat until
  // set_initialize_fault_result picks another result; the default is put back before the real
  // initialize below.
  platform::inject_fault("audio_client_initialize");
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kAudclntEUnsupportedFormat);
  set_initialize_fault_result(kAudclntEEndpointCreateFailed);
  platform::inject_fault("audio_client_initialize");
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kAudclntEEndpointCreateFailed);
  set_initialize_fault_result(kAudclntEUnsupportedFormat);
  ASSERT_EQ(c->initialize(ShareMode::Shared, kStreamFlagsEventCallback, kThirtyMs, 0, f), kSOk);

  // These need an initialised client; order matters, since start on an event-callback client needs
  // the handle set by the first case, and stop comes after start.
  const Case after_init[] = {
      {"audio_client_set_event_handle",
       [&] { return c->set_event_handle(platform::create_event(platform::ResetMode::Auto, false)); }},
      {"audio_client_get_current_padding",
       [&] {
         uint32_t p;
         return c->get_current_padding(&p);
       }},
      {"audio_client_get_render_client",
       [&] {
         std::shared_ptr<RenderClient> r;
         return c->get_render_client(&r);
       }},
      {"audio_client_get_session_control",
       [&] {
         std::shared_ptr<SessionControl> r;
         return c->get_session_control(&r);
       }},
      {"audio_client_start", [&] { return c->start(); }},
      {"audio_client_stop", [&] { return c->stop(); }},
  };
  for (const Case& k : after_init) {
    platform::inject_fault(k.point);
    EXPECT_EQ(k.call(), kEFail) << k.point;
    EXPECT_TRUE(succeeded(k.call())) << k.point << " fails once only";
  }
  // The render client comes from the client initialised above; release needs a buffer taken first,
  // so these calls are checked apart.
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
  // Taking and giving back a buffer again shows the stream still works after the failed release.
  ASSERT_EQ(render->get_buffer(10, &data), kSOk);
  EXPECT_EQ(render->release_buffer(10, 0), kSOk);
  // Leaves no fault point set for the tests that follow.
  platform::clear_faults();
}

// The client and format are made while the server answers; only the calls after the pause meet the
// hung server.
TEST_F(Endpoints, HungServerFailsCallsWithinTheReplyLimit) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  start(setup);
  std::shared_ptr<Device> d = device("spk");
  std::shared_ptr<AudioClient> c = client("spk");
  const WaveFormat f = mix("spk");
  // From here to resume the server does not answer.
  daemon_->pause();
  const auto began = std::chrono::steady_clock::now();
  std::shared_ptr<Device> x;
  // get_device needs the server, so it gives up with kAudclntEServiceNotRunning.
  EXPECT_EQ(enumerator_->get_device("spk", &x), kAudclntEServiceNotRunning);
  const auto took = std::chrono::steady_clock::now() - began;
  // Resumed before the timing check, so a failed check still leaves the server answering for the
  // calls below.
  daemon_->resume();
  // Given up after the reply limit (3 s), not waiting for ever.
  EXPECT_LT(took, std::chrono::seconds(6));
  // The server answers again: the same objects work.
  EXPECT_EQ(enumerator_->get_device("spk", &x), kSOk);
  // The client activated before the pause still initialises.
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, f), kSOk);
}

}  // namespace
}  // namespace audio_test
