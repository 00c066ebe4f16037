// The endpoint watcher on the test's own thread: its interfaces, which endpoints count as the
// emulated device's, how their states move phone_endpoint_present, its lines, the pick-device
// pulse (through a clock that looks at the events while the pulse sleeps) on the events it was
// handed, and nothing for a flow that is neither.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "media/media_streams.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/reroute_threads.h"
#include "platform/os/clock.h"
#include "platform/os/fault.h"
#include "softdev/device_session_state.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
namespace pa = platform::audio;

namespace {

// The device whose host streams a watcher reads and the media streams it keeps the endpoints'
// presence in: the test's own.
struct WatcherPeers {
  // The watcher reads the host's stream flags from whatever session state is attached to this
  // device; PickDevicePulse attaches and detaches sessions on it between cases.
  SoftDevice device;
  // phone_endpoint_present lives here, and every watcher given these peers writes the same
  // counter.
  MediaStreams streams;
};

// The whole run's events a watcher is handed, as zelto_main makes them.
DeviceEvents whole_run_events() {
  // Each call makes four new events, so two watchers built from separate calls share none of them.
  DeviceEvents ev;
  // The start/stop gates are manual-reset: once set they stay set until someone resets them.
  ev.pb_start_stop = platform::create_event(platform::ResetMode::Manual, false);
  ev.cp_start_stop = platform::create_event(platform::ResetMode::Manual, false);
  // The pick-device events are auto-reset: a waiter that takes one clears it, and with no waiter
  // it stays set.
  ev.pb_pick_device = platform::create_event(platform::ResetMode::Auto, false);
  ev.cp_pick_device = platform::create_event(platform::ResetMode::Auto, false);
  return ev;
}

// The watcher starts with one reference and each successful query adds one: after the three
// queries the count is 4, AddRef gives 5 and Release gives 4 back.
TEST(EndpointWatcherInterfaces, EachKnownInterfaceGivesItsViewAndTakesAReference) {
  WatcherPeers peers;
  AudioDeviceNotificationClient watcher(kRenderFlow, whole_run_events(), peers.device, peers.streams);
  // One interface to ask for and the exact pointer the query must hand back; Unknown yields the
  // session-events view.
  struct Case {
    WatcherInterface id;
    void* view;
  };
  const Case cases[] = {
      {WatcherInterface::Unknown, static_cast<pa::SessionEvents*>(&watcher)},
      {WatcherInterface::AudioSessionEvents, static_cast<pa::SessionEvents*>(&watcher)},
      {WatcherInterface::MMNotificationClient, static_cast<pa::NotificationClient*>(&watcher)},
  };
  // Starts at the construction's single reference and then tracks one added reference per query.
  uint32_t count = 1;
  for (const Case& c : cases) {
    void* out = nullptr;
    EXPECT_EQ(watcher.QueryInterface(c.id, &out), pa::kSOk);
    EXPECT_EQ(out, c.view);
    ++count;
  }
  EXPECT_EQ(watcher.AddRef(), count + 1);
  EXPECT_EQ(watcher.Release(), count);
}

TEST(EndpointWatcherInterfaces, AnUnknownInterfaceGivesNullAndLeavesTheCount) {
  WatcherPeers peers;
  AudioDeviceNotificationClient watcher(kCaptureFlow, whole_run_events(), peers.device, peers.streams);
  // out starts non-null so the test can see the failed query clear it.
  int placeholder = 0;
  void* out = &placeholder;
  EXPECT_EQ(watcher.QueryInterface(WatcherInterface::Other, &out), pa::kENoInterface);
  EXPECT_EQ(out, nullptr);
  // A failed query added no reference, so the count goes from 1 to 2.
  EXPECT_EQ(watcher.AddRef(), 2u);
  EXPECT_EQ(watcher.Release(), 1u);
}

// The emulated device's speaker and microphone and one endpoint of the PC.
class WatcherOnServer : public ::testing::Test {
 protected:
  // Two endpoints carry the device's names and one is the PC's own; the default source is the
  // device's microphone.
  void SetUp() override {
    PulseSetup s;
    s.sinks.push_back({"phone_spk", "Speakers (Corvala DeskPhone)", 48000, 2});
    s.sinks.push_back({"spk", "Desk Speakers", 48000, 2});
    s.sources.push_back({"phone_mic", "Microphone (Corvala DeskPhone)", 16000, 1});
    s.default_sink = "spk";
    s.default_source = "phone_mic";
    daemon_ = std::make_unique<PulseDaemon>(s);
    // An ASSERT in SetUp ends the test before its body runs, and the daemon's log shows why it
    // failed to start.
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    // Made only after the daemon is up, because it takes that daemon's server.
    server_ = std::make_unique<ScopedPulseServer>(daemon_->server());
  }
  // Members are destroyed in reverse order, so server_ goes before daemon_ and the daemon stops
  // before log_ and peers_ are gone.
  ScopedMachine machine_;
  WatcherPeers peers_;
  // Captures down to debug level, so the watcher's "Device name" lines are counted.
  LogCapture log_{ZELTO_DBG_DBG};
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<ScopedPulseServer> server_;
};

TEST_F(WatcherOnServer, EndpointsAreTheDevicesOwnByTheirName) {
  AudioDeviceNotificationClient watcher(kRenderFlow, whole_run_events(), peers_.device, peers_.streams);
  // Each call logs the endpoint's name once, and an id the enumerator cannot find logs "null
  // device". Four calls produce three counted lines because the microphone's name is not counted
  // here.
  EXPECT_EQ(watcher.IsDeskPhoneDevice("phone_spk"), kIsDeskPhone);
  EXPECT_EQ(watcher.IsDeskPhoneDevice("phone_mic"), kIsDeskPhone);
  EXPECT_EQ(watcher.IsDeskPhoneDevice("spk"), kIsOtherEndpoint);
  EXPECT_EQ(watcher.IsDeskPhoneDevice("no_such_endpoint"), pa::kENotFound);
  EXPECT_EQ(log_.count("Device name: \"Speakers (Corvala DeskPhone)\""), 1);
  EXPECT_EQ(log_.count("Device name: \"Desk Speakers\""), 1);
  EXPECT_EQ(log_.count("Device name: null device"), 1);

  // An endpoint that went away is still told by the name it had.
  ASSERT_EQ(daemon_->pactl({"unload-module", "module-null-source"}), 0);
  std::shared_ptr<pa::DeviceEnumerator> devices;
  ASSERT_EQ(pa::create_device_enumerator(&devices), pa::kSOk);
  uint32_t state = 0;
  // Polls for up to 500 × 10 ms = 5 s until the enumerator reports phone_mic as not present. A
  // failed lookup resets state to 0, so the loop keeps trying.
  for (int i = 0; i < 500 && state != pa::kDeviceStateNotPresent; ++i) {
    std::shared_ptr<pa::Device> d;
    if (pa::failed(devices->get_device("phone_mic", &d)) || pa::failed(d->get_state(&state))) state = 0;
    if (state != pa::kDeviceStateNotPresent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state, pa::kDeviceStateNotPresent);
  EXPECT_EQ(watcher.IsDeskPhoneDevice("phone_mic"), kIsDeskPhone);
}

TEST_F(WatcherOnServer, IsDeskPhoneDeviceLeavesTheThreadsComApartmentAsItFoundIt) {
  AudioDeviceNotificationClient watcher(kCaptureFlow, whole_run_events(), peers_.device, peers_.streams);
  // No apartment before: none after (its own entry was undone).
  EXPECT_EQ(watcher.IsDeskPhoneDevice("spk"), kIsOtherEndpoint);
  EXPECT_EQ(pa::com_initialize(pa::Apartment::MultiThreaded), pa::kSOk);
  // In the multithreaded apartment: its own entry fails, and the thread stays where it was.
  EXPECT_EQ(watcher.IsDeskPhoneDevice("phone_spk"), kIsDeskPhone);
  // kSFalse means the thread was still in the MTA after the second call.
  EXPECT_EQ(pa::com_initialize(pa::Apartment::MultiThreaded), pa::kSFalse);
  // One uninitialize each for the kSOk and the kSFalse entry; only then can the thread enter a
  // single-threaded apartment afresh.
  pa::com_uninitialize();
  pa::com_uninitialize();
  EXPECT_EQ(pa::com_initialize(pa::Apartment::SingleThreaded), pa::kSOk);
  pa::com_uninitialize();
}

TEST_F(WatcherOnServer, StatesOfTheDevicesEndpointsMovePresenceOthersDoNot) {
  AudioDeviceNotificationClient watcher(kRenderFlow, whole_run_events(), peers_.device, peers_.streams);
  struct Step {
    const char* id;
    uint32_t state;
    int present_after;
  };
  // Presence is 1 while either of the device's endpoints is active. A disabled or missing speaker
  // keeps it while the microphone is active. The unknown state 0x10 changes nothing, and
  // unplugging the microphone (the last one) drops it to 0. Endpoints that are not the device's,
  // including unknown ids, never move it.
  const Step steps[] = {
      {"spk", pa::kDeviceStateActive, 0},
      {"phone_spk", pa::kDeviceStateDisabled, 0},
      {"phone_spk", pa::kDeviceStateActive, 1},
      {"phone_mic", pa::kDeviceStateActive, 1},
      {"phone_spk", pa::kDeviceStateDisabled, 1},
      // One of the device's endpoints is still there.
      {"phone_spk", pa::kDeviceStateNotPresent, 1},
      {"spk", pa::kDeviceStateNotPresent, 1},
      {"no_such_endpoint", pa::kDeviceStateNotPresent, 1},
      {"phone_mic", 0x10, 1},
      {"phone_mic", pa::kDeviceStateUnplugged, 0},
      {"phone_mic", pa::kDeviceStateUnplugged, 0},
      {"no_such_endpoint", pa::kDeviceStateActive, 0},
      {"phone_mic", pa::kDeviceStateActive, 1},
      {"phone_mic", pa::kDeviceStateNotPresent, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.id) + " " + std::to_string(s.state));
    EXPECT_EQ(watcher.OnDeviceStateChanged(s.id, s.state), pa::kSOk);
    EXPECT_EQ(peers_.streams.phone_endpoint_present.load(), s.present_after);
  }
  // Every state change is logged, whoever's endpoint it is: five steps go to active and four to
  // not present.
  EXPECT_EQ(log_.count("  -->New device state is DEVICE_STATE_ACTIVE (0x00000001)"), 5);
  EXPECT_EQ(log_.count("  -->New device state is DEVICE_STATE_DISABLED (0x00000002)"), 2);
  EXPECT_EQ(log_.count("  -->New device state is DEVICE_STATE_NOTPRESENT (0x00000004)"), 4);
  EXPECT_EQ(log_.count("  -->New device state is DEVICE_STATE_UNPLUGGED (0x00000008)"), 2);
  EXPECT_EQ(log_.count("  -->New device state is DEVICE_STATE_????? (0x00000010)"), 1);
}

// The sound server goes away with the device's endpoints and comes back, first without them and
// then with them again: the watcher hears them leave and return through the enumerator it was
// registered with, so presence follows them and a new session is not held off by a stale flag.
TEST_F(WatcherOnServer, PresenceFollowsTheDevicesEndpointsThroughAServerRestart) {
  // The watcher is registered, so it hears the server's own notifications and not only direct
  // calls.
  AudioDeviceNotificationClient watcher(kCaptureFlow, whole_run_events(), peers_.device, peers_.streams);
  std::shared_ptr<pa::DeviceEnumerator> devices;
  ASSERT_EQ(pa::create_device_enumerator(&devices), pa::kSOk);
  ASSERT_EQ(devices->register_endpoint_notification_callback(&watcher), pa::kSOk);
  // Polls for up to 1500 × 10 ms = 15 s, then reports whether presence reached the value.
  auto presence_becomes = [this](int value) {
    for (int i = 0; i < 1500 && peers_.streams.phone_endpoint_present.load() != value; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peers_.streams.phone_endpoint_present.load() == value;
  };
  auto log_reaches = [&](const std::string& line, int n) {
    for (int i = 0; i < 1500 && log_.count(line) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log_.count(line) >= n;
  };
  // As at the device's plug-in: its endpoint turned active.
  ASSERT_EQ(watcher.OnDeviceStateChanged("phone_mic", pa::kDeviceStateActive), pa::kSOk);
  ASSERT_EQ(peers_.streams.phone_endpoint_present.load(), 1);

  // Stopping the server removes all three endpoints at once, and presence drops to 0.
  daemon_->stop();
  EXPECT_TRUE(presence_becomes(0));
  // All three endpoints, each told by the name it had.
  EXPECT_TRUE(log_reaches("  -->New device state is DEVICE_STATE_NOTPRESENT (0x00000004)", 3));
  EXPECT_GE(log_.count("Device name: \"Speakers (Corvala DeskPhone)\""), 1);
  const std::string desk_active = "  -->New device state is DEVICE_STATE_ACTIVE (0x00000001)";

  // The server returns with only the PC's speaker.
  PulseSetup pc_only;
  pc_only.sinks.push_back({"spk", "Desk Speakers", 48000, 2});
  pc_only.default_sink = "spk";
  ASSERT_TRUE(daemon_->restart(pc_only)) << daemon_->log();
  ASSERT_TRUE(log_reaches(desk_active, 1));
  EXPECT_EQ(peers_.streams.phone_endpoint_present.load(), 0);

  // The microphone's return, heard through the same registration, brings presence back to 1.
  ASSERT_NE(daemon_->add_source({"phone_mic", "Microphone (Corvala DeskPhone)", 16000, 1}), testing_support::kNoModule);
  EXPECT_TRUE(presence_becomes(1));
  // Unregistered before the watcher is destroyed at the end of the test.
  ASSERT_EQ(devices->unregister_endpoint_notification_callback(&watcher), pa::kSOk);
}

TEST_F(WatcherOnServer, OtherNotificationsOnlyLogAndNameTheEndpoint) {
  AudioDeviceNotificationClient render(kRenderFlow, whole_run_events(), peers_.device, peers_.streams);
  AudioDeviceNotificationClient capture(kCaptureFlow, whole_run_events(), peers_.device, peers_.streams);
  // Presence is set first so that any change a notification might make would show.
  peers_.streams.phone_endpoint_present.store(1);
  EXPECT_EQ(render.OnDeviceAdded("spk"), pa::kSOk);
  EXPECT_EQ(render.OnDeviceRemoved("phone_spk"), pa::kSOk);
  // The watcher's own flow gives the line's prefix, so a render watcher logs "RENDER" for a
  // capture-flow default.
  EXPECT_EQ(render.OnDefaultDeviceChanged(pa::DataFlow::Capture, pa::Role::Communications, "phone_mic"), pa::kSOk);
  EXPECT_EQ(capture.OnDefaultDeviceChanged(pa::DataFlow::Render, pa::Role::Console, "spk"), pa::kSOk);
  EXPECT_EQ(capture.OnDefaultDeviceChanged(pa::DataFlow::All, static_cast<pa::Role>(7), ""), pa::kSOk);
  // A property change logs no prefixed line at all, which is why the expected list has none for
  // it.
  EXPECT_EQ(render.OnPropertyValueChanged("spk", pa::kPkeyDeviceFriendlyName), pa::kSOk);
  EXPECT_EQ(render.OnStateChanged(pa::SessionState::Active), pa::kSOk);
  EXPECT_EQ(capture.OnStateChanged(pa::SessionState::Inactive), pa::kSOk);
  EXPECT_EQ(capture.OnStateChanged(pa::SessionState::Expired), pa::kSOk);
  EXPECT_EQ(peers_.streams.phone_endpoint_present.load(), 1);

  const std::vector<std::string> expected = {
      "  -->Added device",
      "Device name: \"Desk Speakers\"",
      "  -->Removed device",
      "Device name: \"Speakers (Corvala DeskPhone)\"",
      "RENDER: -->New default device: flow = eCapture, role = eCommunications",
      "Device name: \"Microphone (Corvala DeskPhone)\"",
      "CAPTURE: -->New default device: flow = eRender, role = eConsole",
      "Device name: \"Desk Speakers\"",
      "CAPTURE: -->New default device: flow = ?????, role = ?????",
      "Device name: null device",
      "RENDER: New session state = active",
      "CAPTURE: New session state = inactive",
      "CAPTURE: New session state = ?????",
  };
  std::vector<std::string> got;
  for (const std::string& line : log_.lines()) {
    // Keeps only the text after the 8-character "Norvex: " prefix, dropping whatever the log puts
    // before it.
    const std::size_t at = line.find("Norvex: ");
    if (at != std::string::npos) got.push_back(line.substr(at + 8));
  }
  EXPECT_EQ(got, expected);
}

// Looks at the flow's events while the pulse sleeps; can start the host's stream meanwhile.
class PulseProbeClock final : public platform::Clock {
 public:
  PulseProbeClock(platform::Event gate, platform::Event pick, std::function<void()> while_asleep)
      : gate_(std::move(gate)), pick_(std::move(pick)), while_asleep_(std::move(while_asleep)) {}
  uint64_t now_ms() override { return now_; }
  // Records the request and takes a snapshot of both events before running the hook, so the flags
  // show each event's state as the sleep began. Fake time then advances by ms.
  void sleep_ms(uint32_t ms) override {
    slept_.push_back(ms);
    gate_open_while_asleep_ = gate_->is_set();
    pick_set_while_asleep_ = pick_->is_set();
    if (while_asleep_) while_asleep_();
    now_ += ms;
  }
  // Real waits take no time, and a wait that runs out only moves fake time forward.
  int64_t real_wait_ns(uint32_t) override { return 0; }
  void expire_wait(uint32_t ms) override { now_ += ms; }

  std::vector<uint32_t> slept_;
  bool gate_open_while_asleep_ = false;
  bool pick_set_while_asleep_ = false;

 private:
  platform::Event gate_;
  platform::Event pick_;
  std::function<void()> while_asleep_;
  uint64_t now_ = 0;
};

TEST(PickDevicePulse, IdleGateOpensForHalfASecondAndAStreamsGateStaysAsItWas) {
  WatcherPeers peers;
  // Who starts the host's stream while the watcher sleeps.
  enum Starts { kNobody, kTheSession, kANewSession };
  struct Case {
    int flow;
    bool plugged_in;  // a session's state is attached to the device
    bool streaming_before;
    bool gate_before;
    Starts starts;
    bool gate_while_asleep;
    bool gate_after;
  };
  // The watcher opens the gate and sets the pick event, then sleeps once. After waking it reads
  // the stream flag of whichever session is attached then: an idle or absent host has its gate
  // closed, a streaming one keeps it. A gate that was closed on a streaming host stays closed
  // throughout.
  const Case cases[] = {
      // Idle host: the gate opens for the sleep and closes again.
      {kRenderFlow, true, false, false, kNobody, true, false},
      {kCaptureFlow, true, false, false, kNobody, true, false},
      // No session plugged in is an idle host.
      {kRenderFlow, false, false, false, kNobody, true, false},
      {kCaptureFlow, false, false, false, kNobody, true, false},
      // Streaming host: the gate belongs to the stream and is left as it is.
      {kRenderFlow, true, true, true, kNobody, true, true},
      {kCaptureFlow, true, true, true, kNobody, true, true},
      {kRenderFlow, true, true, false, kNobody, false, false},
      // The host starts streaming during the pulse: its gate stays open.
      {kRenderFlow, true, false, false, kTheSession, true, true},
      {kCaptureFlow, true, false, false, kTheSession, true, true},
      // So does a stream of a session that plugged in meanwhile: the second look reads that one.
      {kRenderFlow, false, false, false, kANewSession, true, true},
      {kCaptureFlow, true, false, false, kANewSession, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flow " << c.flow << " plugged in " << c.plugged_in << " streaming "
                                    << c.streaming_before << " starts " << c.starts);
    LogCapture log(ZELTO_DBG_INFO);
    const bool capture = c.flow == kCaptureFlow;
    const auto stream_of = [capture](DeviceSessionState& s) -> std::atomic<int>& {
      return capture ? s.mic_active : s.spk_active;
    };
    const auto session = std::make_shared<DeviceSessionState>();
    const auto next_session = std::make_shared<DeviceSessionState>();
    stream_of(*session).store(c.streaming_before ? 1 : 0);
    // Passing nullptr stands for a device with no session plugged in.
    peers.device.attach_session_state(c.plugged_in ? session : nullptr);
    std::function<void()> while_asleep;
    if (c.starts == kTheSession) while_asleep = [&] { stream_of(*session).store(1); };
    if (c.starts == kANewSession) {
      while_asleep = [&] {
        stream_of(*next_session).store(1);
        // Attached during the sleep, so only the watcher's look after waking can see it.
        peers.device.attach_session_state(next_session);
      };
    }
    const DeviceEvents ev = whole_run_events();
    AudioDeviceNotificationClient watcher(c.flow, ev, peers.device, peers.streams);
    const platform::Event gate = capture ? ev.cp_start_stop : ev.pb_start_stop;
    const platform::Event pick = capture ? ev.cp_pick_device : ev.pb_pick_device;
    const platform::Event other_pick = capture ? ev.pb_pick_device : ev.cp_pick_device;
    if (c.gate_before) gate->set();
    PulseProbeClock clock(gate, pick, while_asleep);
    // Installed only around the call and removed before the clock leaves scope at the end of the
    // iteration.
    platform::set_clock(&clock);
    EXPECT_EQ(watcher.OnSessionDisconnected(pa::DisconnectReason::FormatChanged), pa::kSOk);
    platform::set_clock(nullptr);

    // Exactly one sleep, of kPickDeviceGateOpenMs.
    EXPECT_EQ(clock.slept_, std::vector<uint32_t>{kPickDeviceGateOpenMs});
    EXPECT_EQ(clock.gate_open_while_asleep_, c.gate_while_asleep);
    EXPECT_TRUE(clock.pick_set_while_asleep_);
    EXPECT_EQ(gate->is_set(), c.gate_after);
    // The pick-device event waits for the thread to take it; the other flow's is not touched.
    EXPECT_TRUE(pick->is_set());
    EXPECT_FALSE(other_pick->is_set());
    EXPECT_EQ(log.count(std::string(capture ? "CAPTURE" : "RENDER") +
                        ": Audio session disconnected (reason: format changed)"),
              1);
    // Only the capture watcher logs this line.
    EXPECT_EQ(log.count("Setting cp event from property handler"), capture ? 1 : 0);
    // The peers and their device are shared by every case, so the events and the attached session
    // are cleared before the next one.
    gate->reset();
    pick->reset();
    peers.device.attach_session_state(nullptr);
  }
}

TEST(PickDevicePulse, EveryReasonIsNamedAndLeadsToThePulse) {
  WatcherPeers peers;
  const std::pair<pa::DisconnectReason, const char*> reasons[] = {
      {pa::DisconnectReason::DeviceRemoval, "device removed"},
      {pa::DisconnectReason::ServerShutdown, "server shut down"},
      {pa::DisconnectReason::FormatChanged, "format changed"},
      {pa::DisconnectReason::SessionLogoff, "user logged off"},
      {pa::DisconnectReason::SessionDisconnected, "session disconnected"},
      {pa::DisconnectReason::ExclusiveModeOverride, "exclusive-mode override"},
      {static_cast<pa::DisconnectReason>(6), "?????"},
  };
  platform::ManualClock clock;
  platform::set_clock(&clock);
  const DeviceEvents ev = whole_run_events();
  AudioDeviceNotificationClient watcher(kRenderFlow, ev, peers.device, peers.streams);
  const platform::Event& pick = ev.pb_pick_device;
  for (const auto& [reason, text] : reasons) {
    LogCapture log(ZELTO_DBG_INFO);
    EXPECT_EQ(watcher.OnSessionDisconnected(reason), pa::kSOk);
    EXPECT_EQ(log.count(std::string("RENDER: Audio session disconnected (reason: ") + text + ")"), 1) << text;
    EXPECT_TRUE(pick->is_set()) << text;
    // Reset each time so the next check sees only the next call's pulse.
    pick->reset();
  }
  // Seven reasons, one pulse each, and each pulse sleeps once.
  EXPECT_EQ(clock.sleeps(), 7u);
  platform::set_clock(nullptr);
}

TEST(EndpointWatcherEvents, AFlowThatIsNeitherTouchesNoneOfTheEvents) {
  WatcherPeers peers;
  platform::ManualClock clock;
  platform::set_clock(&clock);
  const DeviceEvents ev = whole_run_events();
  // Flow 2 is neither render nor capture. The call still returns kSOk, but it sets no event and
  // never sleeps.
  AudioDeviceNotificationClient neither(2, ev, peers.device, peers.streams);
  EXPECT_EQ(neither.OnSessionDisconnected(pa::DisconnectReason::FormatChanged), pa::kSOk);
  platform::set_clock(nullptr);
  for (const platform::Event& e : {ev.pb_start_stop, ev.cp_start_stop, ev.pb_pick_device, ev.cp_pick_device}) {
    EXPECT_FALSE(e->is_set());
  }
  EXPECT_EQ(clock.sleeps(), 0u) << "no pulse";
}

}  // namespace
