// The parts of re-route mode that meet other threads: the endpoint watchers fed by the real sound
// server's notifications, and the service client against a service stand-in made here from the
// same shared objects (late replies, other replies, two requesting threads).
#include <gtest/gtest.h>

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
#include "platform/os/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/reroute/service_objects.h"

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
  media_streams().phone_endpoint_present.store(0);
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
  AudioDeviceNotificationClient render(kRenderFlow, no_events);
  AudioDeviceNotificationClient capture(kCaptureFlow, no_events);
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
  EXPECT_EQ(media_streams().phone_endpoint_present.load(), 0);

  // The device is plugged in: its speaker, then its microphone.
  const uint32_t phone_spk = daemon.add_sink({"phone_spk", "Speakers (Corvala DeskPhone)", 48000, 2});
  ASSERT_TRUE(probe.saw("phone_spk", pa::kDeviceStateActive));
  EXPECT_EQ(media_streams().phone_endpoint_present.load(), 1);
  const uint32_t phone_mic = daemon.add_source({"phone_mic", "Microphone (Corvala DeskPhone)", 16000, 1});
  ASSERT_TRUE(probe.saw("phone_mic", pa::kDeviceStateActive));
  EXPECT_EQ(media_streams().phone_endpoint_present.load(), 1);

  // Another endpoint leaving does not end the device's presence, nor does one of its own while
  // the other is still there.
  const uint32_t usb_again = daemon.add_sink({"usb_spk2", "USB Headset", 48000, 2});
  ASSERT_NE(usb_again, kNoModule) << daemon.log();
  ASSERT_TRUE(probe.saw("usb_spk2", pa::kDeviceStateActive));
  ASSERT_TRUE(daemon.unload(usb_again));
  ASSERT_TRUE(probe.saw("usb_spk2", pa::kDeviceStateNotPresent));
  EXPECT_EQ(media_streams().phone_endpoint_present.load(), 1);
  ASSERT_TRUE(daemon.unload(phone_spk));
  ASSERT_TRUE(probe.saw("phone_spk", pa::kDeviceStateNotPresent));
  EXPECT_EQ(media_streams().phone_endpoint_present.load(), 1);

  // The device is unplugged.
  ASSERT_TRUE(daemon.unload(phone_mic));
  ASSERT_TRUE(probe.saw("phone_mic", pa::kDeviceStateNotPresent));
  EXPECT_EQ(media_streams().phone_endpoint_present.load(), 0);

  EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&probe), pa::kSOk);
  EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&capture), pa::kSOk);
  EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&render), pa::kSOk);
  // Both watchers named the device's speaker when it came and when it went.
  EXPECT_EQ(log.count("Device name: \"Speakers (Corvala DeskPhone)\""), 2 * 2 * 2) << log.text();
}

// ---- the service client against a stand-in ---------------------------------------------------

// How the stand-in answers one request: it gets the request, its tag and the region, and sets
// the reply event itself.
using Answer = std::function<void(const ServiceRateRecord& request, uint32_t tag, uint8_t* region,
                                  platform::GlobalEvent& reply_event)>;

void reply(uint8_t* region, platform::GlobalEvent& reply_event, const ServiceRateRecord& r, uint32_t tag) {
  encode_service_rate_record(r, region);
  write_service_tag(region, kServiceReplyTagOffset, tag);
  reply_event.set();
}

// How long a test waits for something another thread does: far beyond what a loaded machine needs.
constexpr auto kEventBound = 10s;

// Makes the service's objects as the service does and answers each request on a thread. It
// waits for requests without a time-out, so that it never asks the program's clock (the
// client's alone), and is woken for its stop as the service is.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(Answer answer) : answer_(std::move(answer)) {
    if (objects_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~ServiceStandIn() {
    stop_.store(true);
    if (objects_.ok()) objects_.write->set();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return thread_.joinable(); }
  int requests() {
    std::lock_guard<std::mutex> guard(requests_lock_);
    return requests_;
  }
  // Whether `n` requests have been taken (read from the region) within kEventBound.
  bool took(int n) {
    std::unique_lock<std::mutex> guard(requests_lock_);
    return request_taken_.wait_for(guard, kEventBound, [&] { return requests_ >= n; });
  }

 private:
  void serve() {
    for (;;) {
      if (objects_.write->wait(platform::kInfinite) != platform::kWaitObject0 || stop_.load()) return;
      uint8_t* region = objects_.mapping->data();
      const ServiceRateRecord request = decode_service_rate_record(region);
      const uint32_t tag = read_service_tag(region, kServiceRequestTagOffset);
      {
        std::lock_guard<std::mutex> guard(requests_lock_);
        ++requests_;
      }
      request_taken_.notify_all();
      answer_(request, tag, region, *objects_.read);
    }
  }

  Answer answer_;
  reroute_test::ServiceObjects objects_;
  std::atomic<bool> stop_{false};
  std::mutex requests_lock_;  // requests_
  std::condition_variable request_taken_;
  int requests_ = 0;
  std::thread thread_;
};

// The client's clock for a request the service answers too late. Program time stands still but
// for a wait that runs out, which takes its whole time-out. Until wait_in_real_time(), a wait
// runs out at once when nothing is signalled, so a request left unanswered fails without any real
// waiting; then each wait may last its time-out in real time. The waits the client begins are
// counted, so the stand-in can tell when the client has taken a reply, looked at it and gone
// back to waiting.
class RequestClock final : public platform::Clock {
 public:
  uint64_t now_ms() override { return now_.load(); }
  void sleep_ms(uint32_t ms) override { now_.fetch_add(ms); }
  int64_t real_wait_ns(uint32_t ms) override {
    {
      std::lock_guard<std::mutex> guard(waits_lock_);
      ++waits_;
    }
    wait_begun_.notify_all();
    return real_time_.load() ? std::chrono::nanoseconds(std::chrono::milliseconds(ms)).count() : 0;
  }
  void expire_wait(uint32_t ms) override { now_.fetch_add(ms); }

  // Only while no wait runs; the count starts again.
  void wait_in_real_time() {
    real_time_.store(true);
    std::lock_guard<std::mutex> guard(waits_lock_);
    waits_ = 0;
  }
  // Whether the client has begun `n` waits since, within kEventBound.
  bool client_began(int n) {
    std::unique_lock<std::mutex> guard(waits_lock_);
    return wait_begun_.wait_for(guard, kEventBound, [&] { return waits_ >= n; });
  }

 private:
  std::atomic<uint64_t> now_{0};
  std::atomic<bool> real_time_{false};
  std::mutex waits_lock_;  // waits_
  std::condition_variable wait_begun_;
  int waits_ = 0;
};

// Every reply here comes at once: the client's own 10 s bound, in real time, only catches a
// client that never takes it. A test that needs the request clock installs it.
class ServiceStandInTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::set_clock(nullptr); }
  ScopedMachine machine_;
  LogCapture log_{ZELTO_DBG_DBG};
  RequestClock clock_;
};

TEST_F(ServiceStandInTest, AReplyThatCameTooLateIsNotTakenForTheNextRequest) {
  platform::set_clock(&clock_);
  std::atomic<uint32_t> first_tag{0};
  std::atomic<bool> looked_at_late_reply{false};
  ServiceStandIn service([&](const ServiceRateRecord&, uint32_t tag, uint8_t* region, platform::GlobalEvent& ev) {
    if (first_tag.load() == 0) {
      first_tag.store(tag);  // too busy to answer in time
      return;
    }
    // The first request's answer comes only now, while the client waits for this one's; this
    // one's comes once the client has woken for the late one and waits again.
    reply(region, ev, {0, kServiceDeviceRender, 16000, kServiceAckDone, 0}, first_tag.load());
    looked_at_late_reply.store(clock_.client_began(2));
    reply(region, ev, {0, kServiceDeviceRender, 48000, kServiceAckDone, 0}, tag);
  });
  ASSERT_TRUE(service.ok());
  int32_t rate = 0;
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestFailed);
  EXPECT_EQ(rate, 0);
  // The service has the first request before the next one takes its place in the region.
  ASSERT_TRUE(service.took(1));
  clock_.wait_in_real_time();
  EXPECT_EQ(postRequestToService(kServiceDeviceRender, &rate), kServiceRequestSwitched) << log_.text();
  EXPECT_EQ(rate, 48000);
  EXPECT_TRUE(looked_at_late_reply.load());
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
      {{0, kServiceDeviceCapture, 0, kServiceAckFailed, 0}, pa::kAudclntEUnsupportedFormat, -1,
       "UNSUPPORTED FORMAT::Capture"},
      {{0, kServiceDeviceCapture, 16000, kServiceAckFailed, 0}, kServiceRequestFailed, -1, nullptr},
      {{0, kServiceDeviceCapture, 48000, 2, 0}, kServiceRequestFailed, -1, nullptr},
      {{0, 0, 0, 0, 0}, pa::kAudclntEUnsupportedFormat, -1, "UNSUPPORTED FORMAT::Capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ack " << c.answer.ack << " freq " << c.answer.freq);
    LogCapture log(ZELTO_DBG_DBG);
    ServiceStandIn service([&](const ServiceRateRecord&, uint32_t tag, uint8_t* region, platform::GlobalEvent& ev) {
      reply(region, ev, c.answer, tag);
    });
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
  // A request that another overwrote in the region would get no reply with its tag.
  ServiceStandIn service([&](const ServiceRateRecord& request, uint32_t tag, uint8_t* region,
                             platform::GlobalEvent& ev) {
    // Long enough for the other thread to barge in if it could.
    std::this_thread::sleep_for(5ms);
    const uint32_t rate = request.device == kServiceDeviceCapture ? 16000 : 48000;
    reply(region, ev, {0, request.device, rate, kServiceAckDone, 0}, tag);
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
