// The interrupt endpoint's pending list: what each pending interrupt request carries, which one a
// tick fills, and that nothing moves while none is pending.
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

// ---- The pending list ----

TEST_F(InterruptEpTickTest, RequestsWaitInArrivalOrderWithTheirHeaderAndNoReply) {
  // This level is needed for the "added intr in req" line checked below.
  LogCapture cap(ZELTO_DBG_VDBG);
  add_interrupt_request();
  add_interrupt_request();
  const std::vector<PendingInterruptRequest> waiting = soft_device().interrupt_requests.snapshot();
  ASSERT_EQ(waiting.size(), 2u);
  // The fixture numbers requests from 1, so the list keeps arrival order.
  EXPECT_EQ(waiting[0].header.seqnum, 1u);
  EXPECT_EQ(waiting[1].header.seqnum, 2u);
  EXPECT_EQ(waiting[0].header.ep, kEpInterruptIn);
  EXPECT_EQ(waiting[0].header.direction, 1u);
  // A new request is neither handed over nor filled.
  EXPECT_FALSE(waiting[0].handed_over);
  EXPECT_EQ(waiting[0].report_ready, 0);
  EXPECT_EQ(cap.count("added intr in req seq num 2"), 1);
}

// With no interrupt request pending, 700 ticks leave the queued desk-phone request in place. They
// count no missed heartbeats, change no state, never set int_complete, and each tick logs "EM"
// once.
TEST_F(InterruptEpTickTest, WithoutAPendingRequestNothingMovesWhateverIsQueued) {
  LogCapture cap(ZELTO_DBG_VDBG);
  soft_device().Soft_device_state.store(ENUMERATING);
  queue_hid_request(soft_device(), answer_call, 0, kHidValueDeskphone);
  for (int i = 0; i < 700; ++i) interrupt_ep_tick(session_, st_);
  EXPECT_EQ(soft_device().hb_missed_ticks.load(), 0u);
  EXPECT_EQ(soft_device().Soft_device_state.load(), ENUMERATING);
  EXPECT_EQ(queued_requests(), 1u);
  EXPECT_FALSE(int_complete_->is_set());
  EXPECT_FALSE(st_.deskphone_pending);
  EXPECT_EQ(cap.count("EM"), 700);
}

// The first tick fills and hands over request 1. The link thread does not take it, so the second
// tick skips it and fills request 2 with the next queued request, in queue order.
TEST_F(InterruptEpTickTest, OnlyTheOldestRequestNotYetHandedOverIsFilled) {
  add_interrupt_request();  // handed over below, not yet answered by the link thread
  add_interrupt_request();
  queue_hid_request(soft_device(), signout_request, 0, kHidValueVendor);
  queue_hid_request(soft_device(), dismiss_signin_request, 0, kHidValueVendor);
  interrupt_ep_tick(session_, st_);
  interrupt_ep_tick(session_, st_);
  const std::vector<Reply> replies = take_handed_over();
  ASSERT_EQ(replies.size(), 2u) << "two hand-overs before the link thread woke are answered together";
  EXPECT_EQ(replies[0].seqnum, 1u);
  EXPECT_EQ(replies[0].report, report({0x04, 0xC2, 0x00, 0x00}));
  EXPECT_EQ(replies[1].seqnum, 2u);
  EXPECT_EQ(replies[1].report, report({0x04, 0xC4, 0x00, 0x00}));
}

}  // namespace
