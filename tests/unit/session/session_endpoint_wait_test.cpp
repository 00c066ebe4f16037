// A new session in automatic pairing takes no phone while the previous device's audio endpoint is
// still present.
#include <atomic>
#include <chrono>
#include <thread>

#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "media/media_streams.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::common;
using namespace zelto::media;
using namespace zelto::link;

namespace {

TEST_F(SessionTest, NoPhoneIsTakenWhileTheOldEndpointIsPresent) {
  testing_support::LogCapture log(2);
  pairing_session().pair_mode.store(PAIR_MODE_AUTO);
  fake.tls_result = -2;  // the TLS road fails at once, so the session ends after taking the phone
  media_streams().phone_endpoint_present.store(1);
  testing_support::Announcer phone("127.0.0.2", 24804, 2);
  ASSERT_TRUE(phone.ok());

  std::atomic<bool> ended{false};
  std::thread session([&] {
    run_discovery_server();
    ended.store(true);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock.expired_waits() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(clock.expired_waits(), 5u);
  EXPECT_EQ(fake.take_calls(), "") << "the announcement waits";
  media_streams().phone_endpoint_present.store(0);
  while (!ended.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (!ended.load()) program().app_running.store(0);
  session.join();
  EXPECT_TRUE(ended.load());
  EXPECT_NE(fake.take_calls().find("tls 127.0.0.2:24804"), std::string::npos);
  EXPECT_GE(log.count("Soft device is not removed completely"), 5);
  EXPECT_GE(log.count("Do not accept connection from IPP: "), 5);
}

}  // namespace
