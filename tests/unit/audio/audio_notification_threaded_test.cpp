// Endpoint notifications and session events against a private sound server: the server's changes
// reach the registered callbacks in order on the layer's own thread, a stream's session is
// disconnected when its sink or its server goes, and unregistering waits for a running call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/core_audio.h"
#include "platform/os/fault.h"
#include "tests/unit/audio/audio_stream_fixture.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;

// Collects callback descriptions from any thread: add() appends under the lock and wakes waiters,
// wait_for() blocks until a given string is present, and take() hands the list over and empties
// it, so each check sees only what came after the previous take().
struct Recorder {
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::string> calls;
  // Starts true and turns false if any add() runs on the thread that built the Recorder, so
  // staying true shows every callback came from another thread.
  bool foreign_thread = true;
  // Set when the Recorder is constructed, on the test's own thread.
  std::thread::id test_thread = std::this_thread::get_id();

  void add(std::string call) {
    std::lock_guard<std::mutex> g(lock);
    if (std::this_thread::get_id() == test_thread) foreign_thread = false;
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Waits until `call` has been recorded; returns the calls up to it.
  bool wait_for(const std::string& call) {
    std::unique_lock<std::mutex> g(lock);
    // The predicate is checked under the lock before waiting and on each wake-up, so a call
    // recorded before wait_for began is still found; the result is false when kCallbackLimit
    // passes first.
    return changed.wait_for(g, kCallbackLimit,
                            [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

// Every flow other than Render is named capture.
const char* flow_name(DataFlow f) { return f == DataFlow::Render ? "render" : "capture"; }

class RecordingClient final : public NotificationClient {
 public:
  RecordingClient(Recorder& r, std::shared_ptr<DeviceEnumerator> e) : r_(r), enumerator_(std::move(e)) {}
  // A callback may use the enumerator, as the endpoint watcher does to read the name, also of an
  // endpoint that has just gone.
  std::string name_of(std::string_view id) {
    // Each step must return kSOk for the name to be read; any failure gives "?", so a record
    // ending in "?" shows the name was unreadable.
    std::shared_ptr<Device> d;
    std::shared_ptr<PropertyStore> store;
    PropVariant v;
    if (enumerator_->get_device(id, &d) == kSOk && d->open_property_store(StoreAccess::Read, &store) == kSOk &&
        store->get_value(kPkeyDeviceFriendlyName, &v) == kSOk) {
      return v.text;
    }
    return "?";
  }
  Hresult OnDeviceStateChanged(std::string_view id, uint32_t state) override {
    // Records "state <id> <state> <name>", the state as its number.
    r_.add("state " + std::string(id) + " " + std::to_string(state) + " " + name_of(id));
    return kSOk;
  }
  Hresult OnDeviceAdded(std::string_view id) override {
    r_.add("added " + std::string(id) + " " + name_of(id));
    return kSOk;
  }
  Hresult OnDeviceRemoved(std::string_view id) override {
    r_.add("removed " + std::string(id));
    return kSOk;
  }
  Hresult OnDefaultDeviceChanged(DataFlow flow, Role role, std::string_view id) override {
    // The role is recorded as its integer value, the id as given; an empty id leaves a trailing
    // space, as in "default render 0 ".
    r_.add("default " + std::string(flow_name(flow)) + " " + std::to_string(static_cast<int>(role)) + " " +
           std::string(id));
    return kSOk;
  }
  // Property changes are not recorded, so they never appear in the expected sequences.
  Hresult OnPropertyValueChanged(std::string_view, const PropertyKey&) override { return kSOk; }

 private:
  Recorder& r_;
  std::shared_ptr<DeviceEnumerator> enumerator_;
};

TEST_F(Streams, ServerChangesReachNotificationClientsInOrder) {
  PulseSetup setup;
  setup.sinks = {{"first", "First"}};
  setup.sources = {{"first_mic", "First Mic"}};
  setup.default_sink = "first";
  setup.default_source = "first_mic";
  start(setup);
  Recorder r;
  RecordingClient client(r, enumerator_);
  ASSERT_EQ(enumerator_->register_endpoint_notification_callback(&client), kSOk);

  const uint32_t sink = daemon_->add_sink({"usb_speaker", "USB Speaker", 48000, 2});
  ASSERT_NE(sink, testing_support::kNoModule);
  // Waiting for the last expected call before take() makes the whole sequence of this change
  // present; added must precede state.
  ASSERT_TRUE(r.wait_for("state usb_speaker 1 USB Speaker"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"added usb_speaker USB Speaker", "state usb_speaker 1 USB Speaker"}));

  const uint32_t source = daemon_->add_source({"usb_mic", "USB Mic", 16000, 1});
  ASSERT_TRUE(r.wait_for("state usb_mic 1 USB Mic"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"added usb_mic USB Mic", "state usb_mic 1 USB Mic"}));

  ASSERT_TRUE(daemon_->set_default_sink("usb_speaker"));
  ASSERT_TRUE(r.wait_for("default render 2 usb_speaker"));
  // One call per role, 0 through 2, in that order.
  EXPECT_EQ(r.take(), (std::vector<std::string>{"default render 0 usb_speaker", "default render 1 usb_speaker",
                                                "default render 2 usb_speaker"}));

  ASSERT_TRUE(daemon_->unload(source));
  ASSERT_TRUE(r.wait_for("removed usb_mic"));
  // Unloading gives state 4 before removed, and the name is still readable for the endpoint that
  // is going.
  EXPECT_EQ(r.take(), (std::vector<std::string>{"state usb_mic 4 USB Mic", "removed usb_mic"}));
  // No callback so far ran on the test's thread.
  EXPECT_TRUE(r.foreign_thread);

  // After unregister no call starts: a second client, still registered, sees the next change,
  // and the first saw nothing of it.
  Recorder later;
  RecordingClient witness(later, enumerator_);
  // witness is registered before client is unregistered, so the next change has a listener the
  // test can wait on.
  ASSERT_EQ(enumerator_->register_endpoint_notification_callback(&witness), kSOk);
  ASSERT_EQ(enumerator_->unregister_endpoint_notification_callback(&client), kSOk);
  // A second unregister of the same client finds nothing.
  EXPECT_EQ(enumerator_->unregister_endpoint_notification_callback(&client), kENotFound);
  ASSERT_TRUE(daemon_->unload(sink));
  ASSERT_TRUE(later.wait_for("removed usb_speaker"));
  // Once witness has seen the removal, client has recorded nothing since it was unregistered.
  EXPECT_TRUE(r.take().empty());
  ASSERT_EQ(enumerator_->unregister_endpoint_notification_callback(&witness), kSOk);
}

// Records only state changes and disconnects. With block_ms set, OnStateChanged sleeps inside the
// callback with entered set before and left after, so a test can tell whether unregistering
// returned while the call ran.
class RecordingSession final : public SessionEvents {
 public:
  explicit RecordingSession(Recorder& r) : r_(r) {}
  Hresult OnDisplayNameChanged(std::string_view) override { return kSOk; }
  Hresult OnIconPathChanged(std::string_view) override { return kSOk; }
  Hresult OnSimpleVolumeChanged(float, bool) override { return kSOk; }
  Hresult OnChannelVolumeChanged(uint32_t, const float*, uint32_t) override { return kSOk; }
  Hresult OnGroupingParamChanged() override { return kSOk; }
  Hresult OnStateChanged(SessionState state) override {
    r_.add("state " + std::to_string(static_cast<int>(state)));
    if (block_ms > 0) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(block_ms));
      left = true;
    }
    return kSOk;
  }
  Hresult OnSessionDisconnected(DisconnectReason reason) override {
    r_.add("disconnected " + std::to_string(static_cast<int>(reason)));
    return kSOk;
  }
  int block_ms = 0;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};

 private:
  Recorder& r_;
};

TEST_F(Streams, SessionOfAStreamWhoseSinkGoesAwayIsDisconnected) {
  start(PulseSetup{});
  const uint32_t module = daemon_->add_sink({"headset", "Headset", 48000, 2});
  ASSERT_NE(module, testing_support::kNoModule);
  Started s = start_stream("headset");
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(s.client->get_session_control(&session), kSOk);
  Recorder r;
  RecordingSession events(r);
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);
  // Stop and then start produce state 0 and state 1, both after registration, so the events reach
  // the recorder in that order.
  ASSERT_EQ(s.client->stop(), kSOk);
  ASSERT_TRUE(r.wait_for("state 0"));
  ASSERT_EQ(s.client->start(), kSOk);
  ASSERT_TRUE(r.wait_for("state 1"));
  SessionState state;
  ASSERT_EQ(session->get_state(&state), kSOk);
  EXPECT_EQ(state, SessionState::Active);

  ASSERT_TRUE(daemon_->unload(module));
  // Losing the sink is expected to give disconnect reason 0; the server ending gives reason 1 in
  // the next test.
  ASSERT_TRUE(r.wait_for("disconnected 0"));
  EXPECT_TRUE(r.foreign_thread);
  uint32_t padding = 0;
  // After the disconnect the client's calls fail with kAudclntEDeviceInvalidated;
  // get_render_client still succeeds, and only the render client's get_buffer fails.
  EXPECT_EQ(s.client->get_current_padding(&padding), kAudclntEDeviceInvalidated);
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(s.client->get_render_client(&render), kSOk);
  uint8_t* data = nullptr;
  EXPECT_EQ(render->get_buffer(10, &data), kAudclntEDeviceInvalidated);
  EXPECT_EQ(session->unregister_audio_session_notification(&events), kSOk);
}

TEST_F(Streams, SessionOfAStreamWhoseServerEndsIsDisconnected) {
  PulseSetup setup;
  setup.sources = {{"mic", "Mic", 48000, 1}};
  start(setup);
  Started s = start_stream("mic");
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(s.client->get_session_control(&session), kSOk);
  Recorder r;
  RecordingSession events(r);
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);
  daemon_->stop();
  ASSERT_TRUE(r.wait_for("disconnected 1"));
  uint32_t padding = 0;
  // With the server gone the error is kAudclntEServiceNotRunning rather than device-invalidated.
  EXPECT_EQ(s.client->get_current_padding(&padding), kAudclntEServiceNotRunning);
  EXPECT_EQ(session->unregister_audio_session_notification(&events), kSOk);
  // The next enumerator finds no server.
  std::shared_ptr<DeviceEnumerator> e;
  // A new enumerator fails outright when no server is running.
  EXPECT_EQ(create_device_enumerator(&e), kAudclntEServiceNotRunning);
}

// The server goes away during a stream and comes back on the same socket with one of its two
// sinks: the watchers hear every endpoint leave (not present, then removed) and the defaults
// become none, the stream's session is disconnected for the server's shutdown and its calls fail
// as with the audio service stopped; then the enumerator they hold sees the returning endpoints
// added and active and the defaults set again, and a new stream on it plays. The sink that did not
// return stays known as not present.
TEST_F(Streams, ServerThatComesBackIsFoundAgainByTheEnumeratorsItHad) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}, {"extra", "Extra"}};
  setup.sources = {{"mic", "Mic", 16000, 1}};
  setup.default_sink = "spk";
  setup.default_source = "mic";
  start(setup);
  Recorder r;
  RecordingClient client(r, enumerator_);
  ASSERT_EQ(enumerator_->register_endpoint_notification_callback(&client), kSOk);
  Started s = start_stream("spk");
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(s.client->get_session_control(&session), kSOk);
  Recorder sr;
  RecordingSession events(sr);
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);

  daemon_->stop();
  ASSERT_TRUE(sr.wait_for("disconnected 1"));
  // Waits for the session's disconnect and then for the last default change; the order among
  // endpoints is not checked, only that each call below is present.
  ASSERT_TRUE(r.wait_for("default capture 2 "));
  std::vector<std::string> gone = r.take();
  for (const char* call : {"state spk 4 Speakers", "removed spk", "state extra 4 Extra", "removed extra",
                           "state mic 4 Mic", "removed mic", "default render 0 ", "default capture 0 "}) {
    EXPECT_NE(std::find(gone.begin(), gone.end(), call), gone.end()) << call << "\n" << ::testing::PrintToString(gone);
  }
  uint32_t padding = 0;
  EXPECT_EQ(s.client->get_current_padding(&padding), kAudclntEServiceNotRunning);
  std::shared_ptr<Device> none;
  EXPECT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console, &none),
            kAudclntEServiceNotRunning);

  PulseSetup back;
  back.sinks = {{"spk", "Speakers"}};
  back.sources = {{"mic", "Mic", 16000, 1}};
  back.default_sink = "spk";
  back.default_source = "mic";
  // Restarts with only spk and mic; extra does not return.
  ASSERT_TRUE(daemon_->restart(back)) << daemon_->log();
  ASSERT_TRUE(r.wait_for("state spk 1 Speakers"));
  ASSERT_TRUE(r.wait_for("state mic 1 Mic"));
  ASSERT_TRUE(r.wait_for("default render 2 spk"));
  ASSERT_TRUE(r.wait_for("default capture 2 mic"));
  std::vector<std::string> returned = r.take();
  EXPECT_NE(std::find(returned.begin(), returned.end(), "added spk Speakers"), returned.end());
  // Nothing after the restart mentions extra.
  for (const std::string& call : returned) EXPECT_EQ(call.find("extra"), std::string::npos) << call;

  std::shared_ptr<Device> spk;
  ASSERT_EQ(enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console, &spk), kSOk);
  EXPECT_EQ(spk->id(), "spk");
  uint32_t state = 0;
  std::shared_ptr<Device> extra;
  // The held enumerator still finds extra by id and reports it not present.
  ASSERT_EQ(enumerator_->get_device("extra", &extra), kSOk);
  ASSERT_EQ(extra->get_state(&state), kSOk);
  EXPECT_EQ(state, kDeviceStateNotPresent);
  Started again = start_stream("spk");
  std::shared_ptr<RenderClient> render;
  ASSERT_EQ(again.client->get_render_client(&render), kSOk);
  // A fresh null sink takes a moment to come down to the stream's latency.
  int periods = 0;
  const auto deadline = Clock::now() + kCallbackLimit;
  // Each event fills all free frames with silence; ten events within kCallbackLimit show the new
  // stream plays.
  while (periods < 10 && Clock::now() < deadline) {
    if (platform::wait_one(*again.event, kEventWaitMs) != platform::kWaitObject0) continue;
    ++periods;
    ASSERT_EQ(again.client->get_current_padding(&padding), kSOk);
    uint8_t* data = nullptr;
    ASSERT_EQ(render->get_buffer(again.buffer_frames - padding, &data), kSOk);
    ASSERT_EQ(render->release_buffer(again.buffer_frames - padding, kBufferFlagsSilent), kSOk);
  }
  EXPECT_EQ(periods, 10);
  EXPECT_EQ(session->unregister_audio_session_notification(&events), kSOk);
  EXPECT_EQ(enumerator_->unregister_endpoint_notification_callback(&client), kSOk);
}

TEST_F(Streams, UnregisterWaitsForTheRunningSessionCall) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  start(setup);
  std::shared_ptr<AudioClient> c = client("spk");
  ASSERT_EQ(c->initialize(ShareMode::Shared, 0, kThirtyMs, 0, mix("spk")), kSOk);
  std::shared_ptr<SessionControl> session;
  ASSERT_EQ(c->get_session_control(&session), kSOk);
  Recorder r;
  RecordingSession events(r);
  events.block_ms = 200;
  ASSERT_EQ(session->register_audio_session_notification(&events), kSOk);
  ASSERT_EQ(c->start(), kSOk);
  const auto deadline = Clock::now() + kCallbackLimit;
  while (!events.entered && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(events.entered);
  ASSERT_EQ(session->unregister_audio_session_notification(&events), kSOk);
  // left is already true on return, so unregistering waited for the running callback to finish.
  EXPECT_TRUE(events.left);
  // Nothing more reaches it.
  ASSERT_EQ(c->stop(), kSOk);
  Recorder later;
  RecordingSession witness(later);
  ASSERT_EQ(session->register_audio_session_notification(&witness), kSOk);
  // Only witness is registered now; it sees state 1, while r still holds just the state 1 from
  // before unregistering.
  ASSERT_EQ(c->start(), kSOk);
  ASSERT_TRUE(later.wait_for("state 1"));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"state 1"}));
  EXPECT_EQ(session->unregister_audio_session_notification(&witness), kSOk);
}

}  // namespace
}  // namespace audio_test
