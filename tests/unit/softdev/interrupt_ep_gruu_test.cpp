// The GRUU over the interrupt endpoint: its delivery in chunks, its place in the queue, and the
// request for it sent to the phone when the countdown runs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/unit/softdev/interrupt_ep_tick_fixture.h"

using namespace interrupt_ep_testing;
using testing_support::LogCapture;
using namespace zelto::common;
using namespace zelto::softdev;

namespace {

// ---- The GRUU ----

struct GruuCase {
  std::size_t length;
  Bytes first_head;        // bytes 0-3 of the first report
  std::size_t reports;     // GRUU reports in all
  std::size_t last_bytes;  // payload bytes of the last report
};

class GruuTable : public InterruptEpTickTest, public ::testing::WithParamInterface<GruuCase> {};

TEST_P(GruuTable, DeliveredInChunksWithTheLengthInTheFirst) {
  const GruuCase& c = GetParam();
  const std::string gruu = gruu_of(c.length);
  hold_gruu(gruu);

  // The first tick only starts the delivery; the interrupt request goes back empty.
  EXPECT_EQ(tick().report_ready, 0);
  EXPECT_EQ(gruu_status(), SENDING);
  EXPECT_EQ(st_.poll_ms, kIntrPollIdleMs);

  std::string payload;
  std::vector<Reply> r;
  for (std::size_t i = 0; i < c.reports; ++i) {
    r.push_back(tick());
    EXPECT_EQ(st_.poll_ms, kIntrPollBusyMs) << "report " << i;
  }
  EXPECT_EQ(gruu_status(), SENT);
  ASSERT_EQ(r[0].report_ready, 1);
  EXPECT_EQ(Bytes(r[0].report.begin(), r[0].report.begin() + 4), c.first_head);
  payload.append(r[0].report.begin() + 4, r[0].report.end());
  for (std::size_t i = 1; i + 1 < c.reports; ++i) {
    EXPECT_EQ(r[i].report[0], 0x04);
    EXPECT_EQ(r[i].report[1], 0x02) << "middle report " << i;
    payload.append(r[i].report.begin() + 2, r[i].report.end());
  }
  const Bytes& last = r.back().report;
  EXPECT_EQ(last[0], 0x04);
  EXPECT_EQ(last[1], 0x82);
  EXPECT_EQ(std::count(last.begin() + 2 + static_cast<long>(c.last_bytes), last.end(), 0),
            static_cast<long>(last.size() - 2 - c.last_bytes))
      << "the last report ends in zeros";
  payload.append(last.begin() + 2, last.begin() + 2 + static_cast<long>(c.last_bytes));
  EXPECT_EQ(payload.substr(0, c.length), gruu);
  EXPECT_EQ(payload.find_first_not_of('\0', c.length), std::string::npos) << "only zeros behind the GRUU";

  // Delivered: the next tick has nothing to send and goes back to 100 ms.
  EXPECT_EQ(tick().report_ready, 0);
  EXPECT_EQ(st_.poll_ms, kIntrPollIdleMs);
}

INSTANTIATE_TEST_SUITE_P(Lengths, GruuTable,
                         ::testing::Values(
                             // 29 in the first, 31 in a middle one, and an empty last one.
                             GruuCase{60, {0x04, 0x42, 0x3C, 0x00}, 3, 0},
                             // All in the first (nine zero bytes behind it), then an empty last one.
                             GruuCase{20, {0x04, 0x42, 0x14, 0x00}, 2, 0},
                             // The length is a 16-bit little-endian number: 300 = 0x012C. 29 + 8 * 31 + 23.
                             GruuCase{300, {0x04, 0x42, 0x2C, 0x01}, 10, 23}),
                         [](const ::testing::TestParamInfo<GruuCase>& info) {
                           return "bytes_" + std::to_string(info.param.length);
                         });

TEST_F(InterruptEpTickTest, GruuWaitsForPairedAndHoldsTheQueueWhileItIsDelivered) {
  const std::string gruu = gruu_of(20);
  hold_gruu(gruu);
  soft_device().Soft_device_state.store(ENUMERATING_COMPLETED);
  queue_hid_request(soft_device(), signin_limited, 0, kHidValueVendor);
  EXPECT_EQ(tick().report, report({0x04, 0xC6, 0x04, 0x00}));
  EXPECT_EQ(gruu_status(), NOT_SENT) << "no delivery outside PAIRED";

  soft_device().Soft_device_state.store(PAIRED);
  queue_hid_request(soft_device(), answer_call, 0, kHidValueDeskphone);
  EXPECT_EQ(tick().report, kIdle) << "the tick that starts the delivery still serves the queue";
  EXPECT_EQ(gruu_status(), SENDING);
  EXPECT_EQ(tick().report, report({0x01, 0x01, 0x00})) << "a pending desk-phone request goes ahead of the GRUU";
  queue_hid_request(soft_device(), signout_request, 0, kHidValueVendor);
  const Reply first = tick();
  EXPECT_EQ(Bytes(first.report.begin(), first.report.begin() + 4), Bytes({0x04, 0x42, 0x14, 0x00}));
  EXPECT_EQ(std::string(first.report.begin() + 4, first.report.begin() + 24), gruu);
  EXPECT_EQ(tick().report, report({0x04, 0x82}));
  EXPECT_EQ(tick().report, report({0x04, 0xC2, 0x00, 0x00})) << "the queue goes on once the GRUU is out";
}

struct CountdownCase {
  const char* name;
  int countdown;
  int sent_at_tick;  // 0: never within the ticks run
  bool phone_gone;
};

class GruuRequestTable : public InterruptEpTickTest, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(GruuRequestTable, PhoneIsAskedForTheGruuWhenTheCountdownReachesOne) {
  const CountdownCase& c = GetParam();
  LogCapture cap(ZELTO_DBG_ERR);
  soft_device().hid_requests.request_gruu_in(c.countdown);
  if (c.phone_gone) {
    close(peer_);
    peer_ = -1;
  }
  int sent_at = 0;
  for (int t = 1; t <= 6; ++t) {
    tick();
    if (!c.phone_gone && sent_at == 0) {
      for (const std::string& doc : phone_documents()) {
        if (doc.find("GruuRequest") != std::string::npos) sent_at = t;
      }
    }
  }
  if (!c.phone_gone) {
    EXPECT_EQ(sent_at, c.sent_at_tick);
  }
  EXPECT_EQ(cap.count("failed to send request"), c.phone_gone ? 1 : 0) << cap.text();
  EXPECT_EQ(soft_device().hid_requests.gruu_snapshot().gruu_request_countdown, 0) << "counted down and not retried";
}

INSTANTIATE_TEST_SUITE_P(
    Countdowns, GruuRequestTable,
    ::testing::Values(CountdownCase{"after_paired", 1, 1, false}, CountdownCase{"after_signin_success", 4, 4, false},
                      CountdownCase{"none_due", 0, 0, false}, CountdownCase{"phone_gone", 1, 0, true}),
    [](const ::testing::TestParamInfo<CountdownCase>& info) { return std::string(info.param.name); });
}  // namespace
