// The parts of re-route mode that meet other threads: the endpoint watchers fed by the real sound
// server's notifications, and the service client against a service stand-in listening on the
// service's socket (late replies, other replies, two requesting threads).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "media/media_streams.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/service_client.h"
#include "platform/net/local_socket.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/readable_fd.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
namespace pa = platform::audio;

namespace {

// ---- the watchers on the server's notifications ----------------------------------------------

// Registered after the watchers: when it has seen a notification, so have they.
class NotificationProbe final : public pa::NotificationClient {
 public:
  pa::Hresult OnDeviceStateChanged(std::string_view id, uint32_t state) override {
    std::lock_guard<std::mutex> guard(lock_);
    seen_.emplace_back(std::string(id), state);
    changed_.notify_all();
    return pa::kSOk;
  }
  pa::Hresult OnDeviceAdded(std::string_view) override { return pa::kSOk; }
  pa::Hresult OnDeviceRemoved(std::string_view) override { return pa::kSOk; }
  pa::Hresult OnDefaultDeviceChanged(pa::DataFlow, pa::Role, std::string_view) override { return pa::kSOk; }
  pa::Hresult OnPropertyValueChanged(std::string_view, const pa::PropertyKey&) override { return pa::kSOk; }

  bool saw(const std::string& id, uint32_t state) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 5s, [&] {
      for (const auto& s : seen_) {
        if (s.first == id && s.second == state) return true;
      }
      return false;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, uint32_t>> seen_;
};

// Unregisters on every way out of a test, before the clients are destroyed: a failed assertion
// must not leave the server's thread calling into a client that is gone.
class Registrations {
 public:
  explicit Registrations(pa::DeviceEnumerator& enumerator) : enumerator_(enumerator) {}
  ~Registrations() {
    for (pa::NotificationClient* c : clients_) enumerator_.unregister_endpoint_notification_callback(c);
  }
  pa::Hresult add(pa::NotificationClient* c) {
    const pa::Hresult hr = enumerator_.register_endpoint_notification_callback(c);
    if (hr == pa::kSOk) clients_.push_back(c);
    return hr;
  }

 private:
  pa::DeviceEnumerator& enumerator_;
  std::vector<pa::NotificationClient*> clients_;
};

TEST(WatchersOnTheServer, PresenceFollowsTheDevicesEndpointsAsTheyComeAndGo) {
  ScopedMachine machine;
  LogCapture log(ZELTO_DBG_INFO);
  // Both watchers keep the presence in the run's one media streams, as in the program.
  SoftDevice device;
  MediaStreams streams;
  PulseSetup setup;
  setup.sinks.push_back({"spk", "Desk Speakers", 48000, 2});
  setup.default_sink = "spk";
  PulseDaemon daemon(setup);
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  ScopedPulseServer server(daemon.server());

  std::shared_ptr<pa::DeviceEnumerator> enumerator;
  ASSERT_EQ(pa::create_device_enumerator(&enumerator), pa::kSOk);
  // Presence only: no session is disconnected here, so the pulse's events are never used.
  const DeviceEvents no_events;
  AudioDeviceNotificationClient render(kRenderFlow, no_events, device, streams);
  AudioDeviceNotificationClient capture(kCaptureFlow, no_events, device, streams);
  NotificationProbe probe;
  Registrations registered(*enumerator);
  ASSERT_EQ(registered.add(&render), pa::kSOk);
  ASSERT_EQ(registered.add(&capture), pa::kSOk);
  ASSERT_EQ(registered.add(&probe), pa::kSOk);

  // Another endpoint comes and goes: nothing changes.
  const uint32_t usb = daemon.add_sink({"usb_spk", "USB Headset", 48000, 2});
  ASSERT_TRUE(probe.saw("usb_spk", pa::kDeviceStateActive));
  ASSERT_TRUE(daemon.unload(usb));
  ASSERT_TRUE(probe.saw("usb_spk", pa::kDeviceStateNotPresent));
  EXPECT_EQ(streams.phone_endpoint_present.load(), 0);

  // The device is plugged in: its speaker, then its microphone.
  const uint32_t phone_spk = daemon.add_sink({"phone_spk", "Speakers (Corvala DeskPhone)", 48000, 2});
  ASSERT_TRUE(probe.saw("phone_spk", pa::kDeviceStateActive));
  EXPECT_EQ(streams.phone_endpoint_present.load(), 1);
  const uint32_t phone_mic = daemon.add_source({"phone_mic", "Microphone (Corvala DeskPhone)", 16000, 1});
  ASSERT_TRUE(probe.saw("phone_mic", pa::kDeviceStateActive));
  EXPECT_EQ(streams.phone_endpoint_present.load(), 1);

  // Another endpoint leaving does not end the device's presence, nor does one of its own while
  // the other is still there.
  const uint32_t usb_again = daemon.add_sink({"usb_spk2", "USB Headset", 48000, 2});
  ASSERT_NE(usb_again, kNoModule) << daemon.log();
  ASSERT_TRUE(probe.saw("usb_spk2", pa::kDeviceStateActive));
  ASSERT_TRUE(daemon.unload(usb_again));
  ASSERT_TRUE(probe.saw("usb_spk2", pa::kDeviceStateNotPresent));
  EXPECT_EQ(streams.phone_endpoint_present.load(), 1);
  ASSERT_TRUE(daemon.unload(phone_spk));
  ASSERT_TRUE(probe.saw("phone_spk", pa::kDeviceStateNotPresent));
  EXPECT_EQ(streams.phone_endpoint_present.load(), 1);

  // The device is unplugged.
  ASSERT_TRUE(daemon.unload(phone_mic));
  ASSERT_TRUE(probe.saw("phone_mic", pa::kDeviceStateNotPresent));
  EXPECT_EQ(streams.phone_endpoint_present.load(), 0);

  EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&probe), pa::kSOk);
  EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&capture), pa::kSOk);
  EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&render), pa::kSOk);
  // Both watchers named the device's speaker when it came and when it went.
  EXPECT_EQ(log.count("Device name: \"Speakers (Corvala DeskPhone)\""), 2 * 2 * 2) << log.text();
}

// ---- the service client against a stand-in ---------------------------------------------------

// Sends a reply record on a caller's connection; a caller that has gone makes it fail quietly.
void reply(int connection, const ServiceRateRecord& r) {
  uint8_t bytes[kServiceRateRecordBytes];
  encode_service_rate_record(r, bytes);
  ::send(connection, bytes, sizeof bytes, MSG_NOSIGNAL);
}

// How the stand-in answers one request: it gets the request and the caller's connection, and
// replies on it (or not).
using Answer = std::function<void(const ServiceRateRecord& request, int connection)>;

// How long a test waits for something another thread does: far beyond what a loaded machine needs.
constexpr auto kEventBound = 10s;

// Listens on the service's socket as the service does and answers each request on a thread. It
// waits without a time-out, so that it never asks the program's clock (the client's alone), and
// keeps every connection open until it ends, so that a reply it sends late still finds one.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(Answer answer) : answer_(std::move(answer)) {
    listener_ = listen_as_service();
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~ServiceStandIn() {
    stop_->set();
    if (thread_.joinable()) thread_.join();
    for (int fd : connections_) platform::close_local(fd);
  }
  bool ok() const { return thread_.joinable(); }
  int requests() {
    std::lock_guard<std::mutex> guard(requests_lock_);
    return requests_;
  }
  // Whether `n` requests have been taken within kEventBound.
  bool took(int n) {
    std::unique_lock<std::mutex> guard(requests_lock_);
    return request_taken_.wait_for(guard, kEventBound, [&] { return requests_ >= n; });
  }

 private:
  // Waits without a time-out for `fd` to be readable or the stand-in to stop; false on the stop.
  bool readable(int fd) {
    platform::ReadableFd ready(fd);
    platform::Waitable* objects[] = {&ready, stop_.get()};
    return platform::wait_any(objects, platform::kInfinite) == platform::kWaitObject0;
  }
  void serve() {
    for (;;) {
      if (!readable(listener_->fd())) return;
      int err = 0;
      const int fd = listener_->accept_now(&err);
      if (fd < 0) continue;
      connections_.push_back(fd);
      uint8_t bytes[kServiceRateRecordBytes];
      std::size_t got = 0;
      while (got < sizeof bytes) {
        if (!readable(fd)) return;
        const long n = platform::recv_available(fd, bytes + got, sizeof bytes - got, &err);
        if (n <= 0 && !(n < 0 && err == EAGAIN)) break;
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      if (got < sizeof bytes) continue;
      {
        std::lock_guard<std::mutex> guard(requests_lock_);
        ++requests_;
      }
      request_taken_.notify_all();
      answer_(decode_service_rate_record(bytes), fd);
    }
  }

  Answer answer_;
  std::unique_ptr<platform::LocalListener> listener_;
  platform::Event stop_ = platform::create_event(platform::ResetMode::Manual, false);
  std::vector<int> connections_;  // the stand-in's thread's, until it has ended
  std::mutex requests_lock_;      // requests_
  std::condition_variable request_taken_;
  int requests_ = 0;
  std::thread thread_;
};

// Every reply here comes at once: the client's own 10 s bound, in real time, only catches a
// client that never takes it. A test that needs program time to stand still installs a clock.
class ServiceStandInTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::set_clock(nullptr); }
  ScopedMachine machine_;
  LogCapture log_{ZELTO_DBG_DBG};
};

TEST_F(ServiceStandInTest, AReplyThatCameTooLateIsNotTakenForTheNextRequest) {
  // Program time stands still but for the wait that runs out: the first request fails at once.
  platform::ManualClock clock(0);
  std::atomic<int> first_connection{-1};
  ServiceStandIn service([&](const ServiceRateRecord&, int connection) {
    if (first_connection.load() < 0) {
      first_connection.store(connection);  // too busy to answer in time
      return;
    }
    // The first request's answer comes only now, while the client waits for this one's.
    reply(first_connection.load(), {0, kServiceDeviceRender, 16000, kServiceAckDone, 0});
    reply(connection, {0, kServiceDeviceRender, 48000, kServiceAckDone, 0});
  });
  ASSERT_TRUE(service.ok());
  {
    platform::set_clock(&clock);
    int32_t rate = 0;
    EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestFailed);
    platform::set_clock(nullptr);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(clock.now_ms(), kServiceReplyTimeoutMs);
  }
  ASSERT_TRUE(service.took(1));
  int32_t rate = 0;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestSwitched) << log_.text();
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(log_.count("Recv: ACK= 1  Device= 0  Freq= 16000"), 0) << log_.text();
  EXPECT_EQ(service.requests(), 2);
}

TEST_F(ServiceStandInTest, RepliesOtherThanDoneOrUnsupportedFailTheRequest) {
  struct Case {
    ServiceRateRecord answer;
    int32_t result;
    int32_t rate;
    const char* unsupported_line;
  };
  const Case cases[] = {
      {{0, kServiceDeviceCapture, 16000, kServiceAckDone, 0}, kServiceRequestSwitched, 16000, nullptr},
      {{0, kServiceDeviceCapture, 0, kServiceAckFailed, 0},
       pa::kAudclntEUnsupportedFormat,
       -1,
       "UNSUPPORTED FORMAT::Capture"},
      {{0, kServiceDeviceCapture, 16000, kServiceAckFailed, 0}, kServiceRequestFailed, -1, nullptr},
      {{0, kServiceDeviceCapture, 48000, 2, 0}, kServiceRequestFailed, -1, nullptr},
      {{0, 0, 0, 0, 0}, pa::kAudclntEUnsupportedFormat, -1, "UNSUPPORTED FORMAT::Capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ack " << c.answer.ack << " freq " << c.answer.freq);
    LogCapture log(ZELTO_DBG_DBG);
    ServiceStandIn service([&](const ServiceRateRecord&, int connection) { reply(connection, c.answer); });
    ASSERT_TRUE(service.ok());
    int32_t rate = -1;
    EXPECT_EQ(postRequestToService(kServiceDeviceCapture, &rate), c.result);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(log.count("UNSUPPORTED FORMAT::"), c.unsupported_line == nullptr ? 0 : 1);
    if (c.unsupported_line != nullptr) {
      EXPECT_EQ(log.count(c.unsupported_line), 1);
    }
  }
}

TEST_F(ServiceStandInTest, RequestsOfTwoThreadsAreMadeOneAtATime) {
  // The stand-in answers each request by its own device, a little late.
  ServiceStandIn service([&](const ServiceRateRecord& request, int connection) {
    // Long enough for the other thread to barge in if it could.
    std::this_thread::sleep_for(5ms);
    const uint32_t rate = request.device == kServiceDeviceCapture ? 16000 : 48000;
    reply(connection, {0, request.device, rate, kServiceAckDone, 0});
  });
  ASSERT_TRUE(service.ok());
  constexpr int kRequestsEach = 5;
  auto requester = [](int device, int32_t expected, std::atomic<int>* good) {
    for (int i = 0; i < kRequestsEach; ++i) {
      int32_t rate = 0;
      if (postRequestToService(device, &rate) == kServiceRequestSwitched && rate == expected) good->fetch_add(1);
    }
  };
  std::atomic<int> render_good{0}, capture_good{0};
  std::thread render(requester, kServiceDeviceRender, 48000, &render_good);
  std::thread capture(requester, kServiceDeviceCapture, 16000, &capture_good);
  render.join();
  capture.join();
  EXPECT_EQ(render_good.load(), kRequestsEach);
  EXPECT_EQ(capture_good.load(), kRequestsEach);
  EXPECT_EQ(service.requests(), 2 * kRequestsEach);
}

}  // namespace
