// The interrupt endpoint's reports: what each queued request type sends, in which order, and the
// poll intervals of the desk-phone two-report sequence and the resume rhythm.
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

// ---- The report of every request type ----

constexpr uint16_t kTypeWithoutReport = 3;
// kNoData is an empty Bytes, and the test loop reads any empty expected entry as "report_ready
// must be 0". For those ticks the report bytes are never compared.
const Bytes kNoData;  // an answer without data

// One row of the report table: a single queued request, the device state in force when it is
// queued, and what each tick returns until the request leaves the queue.
struct ReportCase {
  const char* name;
  HidRequest req;
  // Stored into Soft_device_state before queuing. With SIGNOUT or SIGNOUT_IN_PROGRESS, the rows
  // below expect a vendor request to be dropped, while a desk-phone one still goes out.
  int32_t state;
  std::vector<Bytes> replies;  // in tick order; kNoData for an answer without data
  uint32_t missed_ticks;       // supervision ticks the sequence counted
  const char* log_line;        // nullptr: none checked
};

// Joins the tick fixture (tick(), st_, queued_requests()) with one ReportCase as the parameter.
class ReportTable : public InterruptEpTickTest, public ::testing::WithParamInterface<ReportCase> {};

// Runs exactly as many ticks as the row lists replies, each with an interrupt request pending, so
// each tick yields one reply. It then checks the queue is empty, nothing is held in st_, the
// missed-tick count matches, and the removal log line appears as expected.
TEST_P(ReportTable, EachRequestGoesOutAsItsReports) {
  const ReportCase& c = GetParam();
  // VDBG is the level at which the "Removed HID Req." line and the per-type lines the rows name
  // are captured.
  LogCapture cap(ZELTO_DBG_VDBG);
  // Set before queuing, so the very first tick already sees the row's state.
  soft_device().Soft_device_state.store(c.state);
  queue_hid_request(soft_device(), c.req.type, c.req.code, c.req.value);
  for (std::size_t i = 0; i < c.replies.size(); ++i) {
    const Reply r = tick();
    // An empty expected entry stands for an answer without data, so only report_ready is checked.
    if (c.replies[i].empty()) {
      EXPECT_EQ(r.report_ready, 0) << "reply " << i;
    } else {
      EXPECT_EQ(r.report_ready, 1) << "reply " << i;
      EXPECT_EQ(r.report, c.replies[i]) << "reply " << i;
    }
  }
  // A desk-phone request needs two ticks and a vendor request one; after that many ticks nothing
  // may remain queued.
  EXPECT_EQ(queued_requests(), 0u) << "the request is done after its last reply";
  // After a finished sequence no step may stay held for a later tick.
  EXPECT_FALSE(st_.held.has_value());
  // Only ticks with nothing to send raise the count. The two rows with a type that has no report
  // expect 1, and every other row expects 0.
  EXPECT_EQ(soft_device().hb_missed_ticks.load(), c.missed_ticks);
  // hb_response is removed without this log line, and every other type logs it exactly once.
  EXPECT_EQ(cap.count("Removed HID Req."), c.req.type == hb_response ? 0 : 1);
  if (c.log_line != nullptr) {
    // On a mismatch, the whole captured log is printed to help find the line.
    EXPECT_EQ(cap.count(c.log_line), 1) << cap.text();
  }
  // The next tick has nothing to send.
  EXPECT_EQ(tick().report_ready, 0);
}

// Each instance is named by its row's name through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Types, ReportTable,
    ::testing::Values(
        ReportCase{"answer_call",
                   {answer_call, 0, kHidValueDeskphone},
                   PAIRED,
                   {kIdle, report({0x01, 0x01, 0x00})},
                   0,
                   nullptr},
        ReportCase{
            "end_call", {end_call, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x03, 0x00})}, 0, nullptr},
        ReportCase{
            "hold_call", {hold_call, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x01, 0x00})}, 0, nullptr},
        ReportCase{"resume_call",
                   {resume_call, 0, kHidValueDeskphone},
                   PAIRED,
                   {kIdle, report({0x01, 0x01, 0x00})},
                   0,
                   nullptr},
        ReportCase{"mic_mute",
                   {mic_mute, 0, kHidValueDeskphone},
                   PAIRED,
                   {kIdle, report({0x01, 0x10, 0x00})},
                   0,
                   "MIC MUTE REPORT"},
        ReportCase{"mic_unmute",
                   {mic_unmute, 0, kHidValueDeskphone},
                   PAIRED,
                   {kIdle, report({0x01, 0x10, 0x00})},
                   0,
                   "MIC MUTE REPORT"},
        ReportCase{"keypad_star",
                   {keypad_entry, 11, kHidValueDeskphone},
                   PAIRED,
                   {kIdle, report({0x01, 0x00, 0x0B})},
                   0,
                   "keypad entry 11"},
        ReportCase{
            "keypad_release", {keypad_entry, 0, kHidValueDeskphone}, PAIRED, {kIdle, kIdle}, 0, "keypad entry 0"},
        // A desk-phone request is never held back by the sign-out.
        ReportCase{"deskphone_dismiss_while_signed_out",
                   {dismiss_signin_request, 0, kHidValueDeskphone},
                   SIGNOUT,
                   {kIdle, report({0x04, 0xC4, 0x00, 0x00})},
                   0,
                   "**dissmiss signin request to LC**"},
        ReportCase{
            "hb_response", {hb_response, 0, kHidValueVendor}, PAIRED, {report({0x04, 0xC1, 0x02, 0x00})}, 0, nullptr},
        ReportCase{"signin_request",
                   {signin_request, 0, kHidValueVendor},
                   PAIRED,
                   {report({0x04, 0xC3, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00})},
                   0,
                   "**signin_request to LC**"},
        ReportCase{"signin_limited",
                   {signin_limited, 0, kHidValueVendor},
                   ENUMERATING_COMPLETED,
                   {report({0x04, 0xC6, 0x04, 0x00})},
                   0,
                   "**signin_limited to LC**"},
        ReportCase{"signin_failed",
                   {signin_failed, 0, kHidValueVendor},
                   PAIRED,
                   {report({0x04, 0xC3, 0x04, 0x00, 0x05, 0x40, 0x00, 0x80})},
                   0,
                   "**signin_failed to LC**"},
        ReportCase{"prompt_for_deskphone_signout",
                   {prompt_for_deskphone_signout, 0, kHidValueVendor},
                   ZELTO_MODE,
                   {report({0x04, 0xC6, 0x04, 0x00})},
                   0,
                   "**prompt_for_deskphone_signout to LC**"},
        ReportCase{"signout_request",
                   {signout_request, 0, kHidValueVendor},
                   PAIRED,
                   {report({0x04, 0xC2, 0x00, 0x00})},
                   0,
                   "**signout_request to LC**"},
        ReportCase{"dismiss_signin_request",
                   {dismiss_signin_request, 0, kHidValueVendor},
                   PAIRED,
                   {report({0x04, 0xC4, 0x00, 0x00})},
                   0,
                   "**dissmiss signin request to LC**"},
        // Vendor requests while signed out are dropped, the interrupt request answered empty,
        // and the tick is no supervision tick.
        ReportCase{"signin_request_signed_out",
                   {signin_request, 0, kHidValueVendor},
                   SIGNOUT,
                   {kNoData},
                   0,
                   "Not sending the Vendor HID req as SFB is Signedout"},
        ReportCase{"signout_request_signing_out",
                   {signout_request, 0, kHidValueVendor},
                   SIGNOUT_IN_PROGRESS,
                   {kNoData},
                   0,
                   "Not sending the Vendor HID req as SFB is Signedout"},
        // A type without a report is a tick with nothing to send.
        ReportCase{"type_without_report", {kTypeWithoutReport, 0, kHidValueVendor}, PAIRED, {kNoData}, 1, nullptr},
        ReportCase{"deskphone_type_without_report",
                   {kTypeWithoutReport, 0, kHidValueDeskphone},
                   PAIRED,
                   {kIdle, kNoData},
                   1,
                   nullptr}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// The sign-in window flag follows the report actually going out. In SIGNOUT the vendor request is
// dropped and answered empty, so the window stays 0. The same request in PAIRED goes out
// (report_ready 1), and only then does the window become 1.
TEST_F(InterruptEpTickTest, SignInRequestOpensTheSignInWindowOnlyWhenItIsSent) {
  // Vendor requests are dropped in this state, as the signed-out rows of the table show.
  soft_device().Soft_device_state.store(SIGNOUT);
  queue_hid_request(soft_device(), signin_request, 0, kHidValueVendor);
  EXPECT_EQ(tick().report_ready, 0);
  EXPECT_EQ(soft_device().signin_window.load(), 0);
  // The dropped request is gone from the queue, so a fresh one is queued for the PAIRED attempt.
  soft_device().Soft_device_state.store(PAIRED);
  queue_hid_request(soft_device(), signin_request, 0, kHidValueVendor);
  EXPECT_EQ(tick().report_ready, 1);
  EXPECT_EQ(soft_device().signin_window.load(), 1);
}

// Three requests take five ticks. Each desk-phone entry takes two ticks (kIdle, then its report),
// and the vendor request takes one. The order keypad 2 idle, keypad 2 report, sign-out, keypad 3
// idle, keypad 3 report shows the queue is first in, first out. It also shows the vendor request
// waits until the first desk-phone pair is complete.
TEST_F(InterruptEpTickTest, QueuedRequestsGoOutOldestFirst) {
  queue_hid_request(soft_device(), keypad_entry, 2, kHidValueDeskphone);
  queue_hid_request(soft_device(), signout_request, 0, kHidValueVendor);
  queue_hid_request(soft_device(), keypad_entry, 3, kHidValueDeskphone);
  // Exactly the five ticks the three requests need: 2 + 1 + 2.
  const std::vector<Reply> r = ticks(5);
  EXPECT_EQ(r[0].report, kIdle);
  EXPECT_EQ(r[1].report, report({0x01, 0x00, 0x02}));
  EXPECT_EQ(r[2].report, report({0x04, 0xC2, 0x00, 0x00}));
  EXPECT_EQ(r[3].report, kIdle);
  EXPECT_EQ(r[4].report, report({0x01, 0x00, 0x03}));
}

// ---- Poll intervals: the desk-phone pair and the resume rhythm ----

struct RhythmCase {
  // Names the instance through the lambda at the end of the instantiation.
  const char* name;
  // Stored before anything is queued; the three_resumes rows show it decides whether the 1 ms
  // interval lasts.
  int32_t state;
  // Every type here is queued as a desk-phone request with code 0, in this order.
  std::vector<uint16_t> deskphone_types;
  // Holds one entry per tick; its length sets how many ticks run.
  std::vector<uint32_t> polls;  // the poll interval after each tick
};

// Joins the tick fixture with one RhythmCase, so st_.poll_ms can be read after each tick.
class RhythmTable : public InterruptEpTickTest, public ::testing::WithParamInterface<RhythmCase> {};

TEST_P(RhythmTable, PollIntervalAfterEachTick) {
  soft_device().Soft_device_state.store(GetParam().state);
  for (uint16_t type : GetParam().deskphone_types) queue_hid_request(soft_device(), type, 0, kHidValueDeskphone);
  std::vector<uint32_t> polls;
  for (std::size_t i = 0; i < GetParam().polls.size(); ++i) {
    tick();
    // The interval is read after the tick returns, so it is the one that schedules the next tick.
    polls.push_back(st_.poll_ms);
  }
  // The whole sequence is compared at once, so a mismatch prints both lists.
  EXPECT_EQ(polls, GetParam().polls);
}

// Each row is named by its name field; two_holds shows that each hold goes back to 100 ms after
// its second report.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RhythmTable,
    ::testing::Values(
        // AnswerCall: 01 00 00, then 1 ms later 01 01 00, then back to 100 ms.
        RhythmCase{"answer_call", PAIRED, {answer_call}, {1, 100, 100}},
        RhythmCase{"two_holds", PAIRED, {hold_call, hold_call}, {1, 100, 1, 100}},
        // After the first, third ... resume_call the next interval is 1 ms; outside PAIRED it
        // lasts, in PAIRED the GRUU step sets 100 ms again at the next tick.
        RhythmCase{"three_resumes",
                   ENUMERATING_COMPLETED,
                   {resume_call, resume_call, resume_call},
                   {1, 1, 1, 100, 1, 1, 1, 1}},
        RhythmCase{"three_resumes_paired", PAIRED, {resume_call, resume_call, resume_call}, {1, 1, 1, 100, 1, 1, 100}}),
    [](const ::testing::TestParamInfo<RhythmCase>& info) { return std::string(info.param.name); });
}  // namespace
