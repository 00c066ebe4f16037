// A session that waits for the user's next pairing ends when the program ends, even when the
// manual-pair event was taken by an earlier wake-up (a new session must never start waiting for a
// user who is already gone).
#include <atomic>
#include <chrono>
#include <thread>

#include "common/program.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

TEST_F(SessionTest, WaitForTheUserEndsWithTheProgram) {
  testing_support::LogCapture log(2);
  pairing_session().pair_mode.store(PAIR_MODE_MANUAL);
  store_code_for("127.0.0.2");
  fake.assoc_result = 0;
  fake.on_assoc = [] { pairing_session().pair_error_state.store(PAIR_ERR_INVALID_CODE); };

  std::atomic<bool> ended{false};
  std::thread session([&] {
    run_discovery_server();
    ended.store(true);
  });
  // The refused code leaves the session waiting for the user without a time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended.load());
  program().stop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended.load());
  if (!ended.load()) {
    if (auto ev = program_->event_names().open(kManualPairEventName)) ev->set();
  }
  session.join();
}

}  // namespace
