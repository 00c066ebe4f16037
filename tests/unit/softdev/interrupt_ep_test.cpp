// The interrupt endpoint tick, driven tick by tick without waiting: what each pending interrupt
// request carries, the GRUU delivery, the desk-phone two-report sequence, and the heartbeat
// supervision's thresholds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/os/fault.h"
#include "shell/app_state.h"
#include "softdev/usbip/session_threads.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "tests/support/log_capture.h"
#include "tests/unit/softdev/interrupt_ep_fixture.h"

using interrupt_ep_testing::Bytes;
using interrupt_ep_testing::Reply;
using interrupt_ep_testing::report;
using testing_support::LogCapture;

namespace {

// tick() runs one interrupt_ep_tick with a request pending and returns the single reply handed to
// the link thread, and ticks(n) repeats it n times. hold_gruu primes the GRUU hand-over and
// gruu_status reads it, both under hid_req_lock, the lock the tick code also uses. st_ carries the
// tick state from one tick to the next within a test.
class InterruptEpTickTest : public interrupt_ep_testing::InterruptEpFixture {
 protected:
  // One tick with an interrupt request pending (as the UC client always keeps one): the reply the
  // link thread then writes.
  Reply tick() {
    // Added first, because without a pending request the tick moves nothing; the
    // WithoutAPendingRequest test below shows this.
    add_interrupt_request();
    interrupt_ep_tick(st_, *int_complete_);
    // try_acquire consumes the signal, so the next tick must raise its own. A filled request left
    // unsignalled fails here.
    EXPECT_TRUE(int_complete_->try_acquire()) << "every filled request is signalled";
    std::vector<Reply> replies = take_handed_over();
    // If no reply comes, an empty Reply is returned, so the test goes on reporting failures
    // instead of calling front() on an empty vector.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies.front();
  }
  // Replies are returned in tick order, so index i is the reply of tick i + 1.
  std::vector<Reply> ticks(int n) {
    std::vector<Reply> out;
    for (int i = 0; i < n; ++i) out.push_back(tick());
    return out;
  }
  // Resets the hand-over to its defaults first, so no field from an earlier test remains. It
  // copies the text bytes without a terminator, and to_send becomes the text length. With offsets
  // zero, valid set and status NOT_SENT, the next tick in PAIRED can start the delivery. The text
  // must fit in h.gruu; the longest used here is 300 bytes.
  void hold_gruu(const std::string& text) {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    GruuHandover& h = gruu_handover;
    h = GruuHandover{};
    std::memcpy(h.gruu, text.data(), text.size());
    h.to_send = static_cast<int>(text.size());
    h.report_count = 0;
    h.gruu_send_offset = 0;
    h.gruu_valid = 1;
    h.gruu_send_status = NOT_SENT;
  }
  // Read under the same lock, so the value is not read while a tick is changing it.
  int gruu_status() {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    return gruu_handover.gruu_send_status;
  }

  // Persists across the ticks of one test; tests read its poll_ms and held fields after ticking.
  InterruptEpState st_;
};

// Builds n bytes that cycle through 'a' to 'z'; n = 28 gives the alphabet followed by "ab". None
// of these bytes is zero, so the zero-padding checks can tell padding from GRUU text.
std::string gruu_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// ---- The pending list ----

TEST_F(InterruptEpTickTest, RequestsWaitInArrivalOrderWithTheirHeaderAndNoReply) {
  // Requests get sequence numbers from 1 up in the order they are added. Each carries the
  // interrupt-in endpoint with direction 1, and each starts neither handed over nor filled.
  LogCapture cap(ZELTO_DBG_VDBG);
  add_interrupt_request();
  add_interrupt_request();
  // The list is read under the lock the tick code uses for it.
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  ASSERT_EQ(intr_in_req_head.size(), 2u);
  EXPECT_EQ(intr_in_req_head[0].header.seqnum, 1u);
  EXPECT_EQ(intr_in_req_head[1].header.seqnum, 2u);
  EXPECT_EQ(intr_in_req_head[0].header.ep, kEpInterruptIn);
  EXPECT_EQ(intr_in_req_head[0].header.direction, 1u);
  EXPECT_FALSE(intr_in_req_head[0].handed_over);
  EXPECT_EQ(intr_in_req_head[0].report_ready, 0);
  EXPECT_EQ(cap.count("added intr in req seq num 2"), 1);
}

// Runs 700 ticks with no request pending. That is more than the 40 and 600 missed ticks at which
// the supervision file shows the state moving. Even so, the count stays 0, the state stays
// ENUMERATING, the queued request stays, nothing is signalled, and no desk-phone step starts. "EM"
// is logged once per tick.
TEST_F(InterruptEpTickTest, WithoutAPendingRequestNothingMovesWhateverIsQueued) {
  LogCapture cap(ZELTO_DBG_VDBG);
  Soft_device_state.store(ENUMERATING);
  queue_hid_request(answer_call, 0, kHidValueDeskphone);
  for (int i = 0; i < 700; ++i) interrupt_ep_tick(st_, *int_complete_);
  EXPECT_EQ(hb_missed_ticks.load(), 0u);
  EXPECT_EQ(Soft_device_state.load(), ENUMERATING);
  EXPECT_EQ(queued_requests(), 1u);
  EXPECT_FALSE(int_complete_->is_set());
  EXPECT_FALSE(st_.deskphone_pending);
  EXPECT_EQ(cap.count("EM"), 700);
}

// Each tick fills the oldest request not yet handed over. Tick 1 fills seqnum 1 with the sign-out
// report, and tick 2 fills seqnum 2 with the dismiss report. The link thread is not run between
// the ticks, so one take_handed_over collects both.
TEST_F(InterruptEpTickTest, OnlyTheOldestRequestNotYetHandedOverIsFilled) {
  add_interrupt_request();  // handed over below, not yet answered by the link thread
  add_interrupt_request();
  queue_hid_request(signout_request, 0, kHidValueVendor);
  queue_hid_request(dismiss_signin_request, 0, kHidValueVendor);
  interrupt_ep_tick(st_, *int_complete_);
  interrupt_ep_tick(st_, *int_complete_);
  const std::vector<Reply> replies = take_handed_over();
  ASSERT_EQ(replies.size(), 2u) << "two hand-overs before the link thread woke are answered together";
  EXPECT_EQ(replies[0].seqnum, 1u);
  EXPECT_EQ(replies[0].report, report({0x04, 0xC2, 0x00, 0x00}));
  EXPECT_EQ(replies[1].seqnum, 2u);
  EXPECT_EQ(replies[1].report, report({0x04, 0xC4, 0x00, 0x00}));
}

// ---- The report of every request type ----

constexpr uint16_t kTypeWithoutReport = 3;
// Empty, so any tick expecting it checks only that report_ready is 0.
const Bytes kNoData;  // an answer without data

// One queued request, the state in force when it is queued, and the reply of each tick until it is
// gone.
struct ReportCase {
  const char* name;
  HidRequest req;
  int32_t state;
  std::vector<Bytes> replies;  // in tick order; kNoData for an answer without data
  uint32_t missed_ticks;       // supervision ticks the sequence counted
  const char* log_line;        // nullptr: none checked
};

class ReportTable : public InterruptEpTickTest, public ::testing::WithParamInterface<ReportCase> {};

// Ticks once per expected reply, then checks the queue is empty, nothing is held, the missed-tick
// count matches, and hb_response alone logs no removal.
TEST_P(ReportTable, EachRequestGoesOutAsItsReports) {
  const ReportCase& c = GetParam();
  LogCapture cap(ZELTO_DBG_VDBG);
  Soft_device_state.store(c.state);
  queue_hid_request(c.req.type, c.req.code, c.req.value);
  for (std::size_t i = 0; i < c.replies.size(); ++i) {
    const Reply r = tick();
    if (c.replies[i].empty()) {
      EXPECT_EQ(r.report_ready, 0) << "reply " << i;
    } else {
      EXPECT_EQ(r.report_ready, 1) << "reply " << i;
      EXPECT_EQ(r.report, c.replies[i]) << "reply " << i;
    }
  }
  EXPECT_EQ(queued_requests(), 0u) << "the request is done after its last reply";
  EXPECT_FALSE(st_.held.has_value());
  // Only ticks with nothing to send count; the two rows with a type that has no report expect 1.
  EXPECT_EQ(hb_missed_ticks.load(), c.missed_ticks);
  EXPECT_EQ(cap.count("Removed HID Req."), c.req.type == hb_response ? 0 : 1);
  if (c.log_line != nullptr) {
    EXPECT_EQ(cap.count(c.log_line), 1) << cap.text();
  }
  // The next tick has nothing to send.
  EXPECT_EQ(tick().report_ready, 0);
}

// The first reply of every desk-phone request in this table, and both replies of the keypad
// release.
const Bytes kIdle = report({0x01, 0x00, 0x00});

INSTANTIATE_TEST_SUITE_P(
    Types, ReportTable,
    ::testing::Values(
        ReportCase{"answer_call", {answer_call, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x01, 0x00})}, 0, nullptr},
        ReportCase{"end_call", {end_call, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x03, 0x00})}, 0, nullptr},
        ReportCase{"hold_call", {hold_call, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x01, 0x00})}, 0, nullptr},
        ReportCase{"resume_call", {resume_call, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x01, 0x00})}, 0, nullptr},
        ReportCase{"mic_mute", {mic_mute, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x10, 0x00})}, 0, "MIC MUTE REPORT"},
        ReportCase{"mic_unmute", {mic_unmute, 0, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x10, 0x00})}, 0, "MIC MUTE REPORT"},
        ReportCase{"keypad_star", {keypad_entry, 11, kHidValueDeskphone}, PAIRED, {kIdle, report({0x01, 0x00, 0x0B})}, 0, "keypad entry 11"},
        ReportCase{"keypad_release", {keypad_entry, 0, kHidValueDeskphone}, PAIRED, {kIdle, kIdle}, 0, "keypad entry 0"},
        // A desk-phone request is never held back by the sign-out.
        ReportCase{"deskphone_dismiss_while_signed_out", {dismiss_signin_request, 0, kHidValueDeskphone}, SIGNOUT,
                   {kIdle, report({0x04, 0xC4, 0x00, 0x00})}, 0, "**dissmiss signin request to LC**"},
        ReportCase{"hb_response", {hb_response, 0, kHidValueVendor}, PAIRED, {report({0x04, 0xC1, 0x02, 0x00})}, 0, nullptr},
        ReportCase{"signin_request", {signin_request, 0, kHidValueVendor}, PAIRED,
                   {report({0x04, 0xC3, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00})}, 0, "**signin_request to LC**"},
        ReportCase{"signin_limited", {signin_limited, 0, kHidValueVendor}, ENUMERATING_COMPLETED,
                   {report({0x04, 0xC6, 0x04, 0x00})}, 0, "**signin_limited to LC**"},
        ReportCase{"signin_failed", {signin_failed, 0, kHidValueVendor}, PAIRED,
                   {report({0x04, 0xC3, 0x04, 0x00, 0x05, 0x40, 0x00, 0x80})}, 0, "**signin_failed to LC**"},
        ReportCase{"prompt_for_deskphone_signout", {prompt_for_deskphone_signout, 0, kHidValueVendor}, ZELTO_MODE,
                   {report({0x04, 0xC6, 0x04, 0x00})}, 0, "**prompt_for_deskphone_signout to LC**"},
        ReportCase{"signout_request", {signout_request, 0, kHidValueVendor}, PAIRED, {report({0x04, 0xC2, 0x00, 0x00})}, 0,
                   "**signout_request to LC**"},
        ReportCase{"dismiss_signin_request", {dismiss_signin_request, 0, kHidValueVendor}, PAIRED,
                   {report({0x04, 0xC4, 0x00, 0x00})}, 0, "**dissmiss signin request to LC**"},
        // Vendor requests while signed out are dropped, the interrupt request answered empty,
        // and the tick is no supervision tick.
        ReportCase{"signin_request_signed_out", {signin_request, 0, kHidValueVendor}, SIGNOUT, {kNoData}, 0,
                   "Not sending the Vendor HID req as SFB is Signedout"},
        ReportCase{"signout_request_signing_out", {signout_request, 0, kHidValueVendor}, SIGNOUT_IN_PROGRESS, {kNoData}, 0,
                   "Not sending the Vendor HID req as SFB is Signedout"},
        // A type without a report is a tick with nothing to send.
        ReportCase{"type_without_report", {kTypeWithoutReport, 0, kHidValueVendor}, PAIRED, {kNoData}, 1, nullptr},
        ReportCase{"deskphone_type_without_report", {kTypeWithoutReport, 0, kHidValueDeskphone}, PAIRED, {kIdle, kNoData}, 1,
                   nullptr}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// The window flag is set only when the sign-in report goes out: dropped in SIGNOUT it stays 0,
// sent in PAIRED it becomes 1.
TEST_F(InterruptEpTickTest, SignInRequestOpensTheSignInWindowOnlyWhenItIsSent) {
  Soft_device_state.store(SIGNOUT);
  queue_hid_request(signin_request, 0, kHidValueVendor);
  EXPECT_EQ(tick().report_ready, 0);
  EXPECT_EQ(signin_window.load(), 0);
  Soft_device_state.store(PAIRED);
  queue_hid_request(signin_request, 0, kHidValueVendor);
  EXPECT_EQ(tick().report_ready, 1);
  EXPECT_EQ(signin_window.load(), 1);
}

// First in, first out. The two keypad requests take two ticks each and the sign-out one, so five
// ticks carry all three in queue order.
TEST_F(InterruptEpTickTest, QueuedRequestsGoOutOldestFirst) {
  queue_hid_request(keypad_entry, 2, kHidValueDeskphone);
  queue_hid_request(signout_request, 0, kHidValueVendor);
  queue_hid_request(keypad_entry, 3, kHidValueDeskphone);
  const std::vector<Reply> r = ticks(5);
  EXPECT_EQ(r[0].report, kIdle);
  EXPECT_EQ(r[1].report, report({0x01, 0x00, 0x02}));
  EXPECT_EQ(r[2].report, report({0x04, 0xC2, 0x00, 0x00}));
  EXPECT_EQ(r[3].report, kIdle);
  EXPECT_EQ(r[4].report, report({0x01, 0x00, 0x03}));
}

// ---- Poll intervals: the desk-phone pair and the resume rhythm ----

struct RhythmCase {
  const char* name;
  int32_t state;
  std::vector<uint16_t> deskphone_types;
  std::vector<uint32_t> polls;  // the poll interval after each tick
};

class RhythmTable : public InterruptEpTickTest, public ::testing::WithParamInterface<RhythmCase> {};

// Records st_.poll_ms after each tick, which is the interval scheduling the next tick.
TEST_P(RhythmTable, PollIntervalAfterEachTick) {
  Soft_device_state.store(GetParam().state);
  for (uint16_t type : GetParam().deskphone_types) queue_hid_request(type, 0, kHidValueDeskphone);
  std::vector<uint32_t> polls;
  for (std::size_t i = 0; i < GetParam().polls.size(); ++i) {
    tick();
    polls.push_back(st_.poll_ms);
  }
  EXPECT_EQ(polls, GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RhythmTable,
    ::testing::Values(
        // AnswerCall: 01 00 00, then 1 ms later 01 01 00, then back to 100 ms.
        RhythmCase{"answer_call", PAIRED, {answer_call}, {1, 100, 100}},
        RhythmCase{"two_holds", PAIRED, {hold_call, hold_call}, {1, 100, 1, 100}},
        // After the first, third ... resume_call the next interval is 1 ms; outside PAIRED it
        // lasts, in PAIRED the GRUU step sets 100 ms again at the next tick.
        RhythmCase{"three_resumes", ENUMERATING_COMPLETED, {resume_call, resume_call, resume_call},
                   {1, 1, 1, 100, 1, 1, 1, 1}},
        RhythmCase{"three_resumes_paired", PAIRED, {resume_call, resume_call, resume_call}, {1, 1, 1, 100, 1, 1, 100}}),
    [](const ::testing::TestParamInfo<RhythmCase>& info) { return std::string(info.param.name); });

// ---- The GRUU ----

struct GruuCase {
  // The GRUU length in bytes, also written into the first report's header.
  std::size_t length;
  // Compared as given, not built from the length.
  Bytes first_head;        // bytes 0-3 of the first report
  std::size_t reports;     // GRUU reports in all
  // Zero means the last report carries only its two header bytes followed by zeros.
  std::size_t last_bytes;  // payload bytes of the last report
};

// Joins the tick fixture with one GruuCase.
class GruuTable : public InterruptEpTickTest, public ::testing::WithParamInterface<GruuCase> {};

// After hold_gruu, the first tick only starts the delivery; then each of c.reports ticks sends one
// chunk at the busy interval. The first report's payload starts after 4 header bytes, the others'
// after 2. The pieces are joined and compared with the text, followed only by zeros. For 300
// bytes: 29 + 8 × 31 + 23 = 300 in 10 reports.
TEST_P(GruuTable, DeliveredInChunksWithTheLengthInTheFirst) {
  const GruuCase& c = GetParam();
  const std::string gruu = gruu_of(c.length);
  hold_gruu(gruu);

  // The first tick only starts the delivery; the interrupt request goes back empty.
  EXPECT_EQ(tick().report_ready, 0);
  EXPECT_EQ(gruu_status(), SENDING);
  // Starting the delivery still leaves the idle interval; the busy one begins with the first
  // chunk.
  EXPECT_EQ(st_.poll_ms, kIntrPollIdleMs);

  std::string payload;
  std::vector<Reply> r;
  for (std::size_t i = 0; i < c.reports; ++i) {
    r.push_back(tick());
    EXPECT_EQ(st_.poll_ms, kIntrPollBusyMs) << "report " << i;
  }
  EXPECT_EQ(gruu_status(), SENT);
  ASSERT_EQ(r[0].report_ready, 1);
  // The first four bytes are compared as a whole with the row's expected head.
  EXPECT_EQ(Bytes(r[0].report.begin(), r[0].report.begin() + 4), c.first_head);
  // The whole rest of the first report is taken, padding included; the check at the end allows
  // only zeros behind the text.
  payload.append(r[0].report.begin() + 4, r[0].report.end());
  // Covers the reports between the first and the last; with two reports it does not run.
  for (std::size_t i = 1; i + 1 < c.reports; ++i) {
    EXPECT_EQ(r[i].report[0], 0x04);
    EXPECT_EQ(r[i].report[1], 0x02) << "middle report " << i;
    payload.append(r[i].report.begin() + 2, r[i].report.end());
  }
  const Bytes& last = r.back().report;
  EXPECT_EQ(last[0], 0x04);
  EXPECT_EQ(last[1], 0x82);
  // Every byte after the last payload must be zero; the casts match iterator arithmetic and
  // std::count's signed result.
  EXPECT_EQ(std::count(last.begin() + 2 + static_cast<long>(c.last_bytes), last.end(), 0),
            static_cast<long>(last.size() - 2 - c.last_bytes))
      << "the last report ends in zeros";
  payload.append(last.begin() + 2, last.begin() + 2 + static_cast<long>(c.last_bytes));
  // payload may be longer than the text, for example by the nine zero bytes of the first report of
  // the 20-byte case.
  EXPECT_EQ(payload.substr(0, c.length), gruu);
  EXPECT_EQ(payload.find_first_not_of('\0', c.length), std::string::npos) << "only zeros behind the GRUU";

  // Delivered: the next tick has nothing to send and goes back to 100 ms.
  EXPECT_EQ(tick().report_ready, 0);
  EXPECT_EQ(st_.poll_ms, kIntrPollIdleMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, GruuTable,
    ::testing::Values(
        // 29 in the first, 31 in a middle one, and an empty last one.
        GruuCase{60, {0x04, 0x42, 0x3C, 0x00}, 3, 0},
        // All in the first (nine zero bytes behind it), then an empty last one.
        GruuCase{20, {0x04, 0x42, 0x14, 0x00}, 2, 0},
        // The length is a 16-bit little-endian number: 300 = 0x012C. 29 + 8 * 31 + 23.
        GruuCase{300, {0x04, 0x42, 0x2C, 0x01}, 10, 23}),
    [](const ::testing::TestParamInfo<GruuCase>& info) { return "bytes_" + std::to_string(info.param.length); });

// In ENUMERATING_COMPLETED, signin_limited goes out and the GRUU stays NOT_SENT. In PAIRED, tick 1
// starts the delivery and still sends answer_call's kIdle, and tick 2 sends answer_call's report
// ahead of the GRUU. Tick 3 then sends the 20-byte first chunk (text at bytes 4 to 23) and tick 4
// the empty last report. The sign-out queued before tick 3 goes out only at tick 5.
TEST_F(InterruptEpTickTest, GruuWaitsForPairedAndHoldsTheQueueWhileItIsDelivered) {
  const std::string gruu = gruu_of(20);
  hold_gruu(gruu);
  Soft_device_state.store(ENUMERATING_COMPLETED);
  queue_hid_request(signin_limited, 0, kHidValueVendor);
  EXPECT_EQ(tick().report, report({0x04, 0xC6, 0x04, 0x00}));
  EXPECT_EQ(gruu_status(), NOT_SENT) << "no delivery outside PAIRED";

  Soft_device_state.store(PAIRED);
  queue_hid_request(answer_call, 0, kHidValueDeskphone);
  EXPECT_EQ(tick().report, kIdle) << "the tick that starts the delivery still serves the queue";
  EXPECT_EQ(gruu_status(), SENDING);
  EXPECT_EQ(tick().report, report({0x01, 0x01, 0x00})) << "a pending desk-phone request goes ahead of the GRUU";
  queue_hid_request(signout_request, 0, kHidValueVendor);
  const Reply first = tick();
  EXPECT_EQ(Bytes(first.report.begin(), first.report.begin() + 4), Bytes({0x04, 0x42, 0x14, 0x00}));
  EXPECT_EQ(std::string(first.report.begin() + 4, first.report.begin() + 24), gruu);
  EXPECT_EQ(tick().report, report({0x04, 0x82}));
  EXPECT_EQ(tick().report, report({0x04, 0xC2, 0x00, 0x00})) << "the queue goes on once the GRUU is out";
}

// countdown is written into gruu_request_countdown before ticking. With the phone present, the
// GRUU request reaches the phone at tick sent_at_tick.
struct CountdownCase {
  const char* name;
  int countdown;
  int sent_at_tick;  // 0: never within the ticks run
  bool phone_gone;
};

class GruuRequestTable : public InterruptEpTickTest, public ::testing::WithParamInterface<CountdownCase> {};

// Six ticks are run. Countdown 1 sends the request at tick 1, 4 at tick 4, and 0 never, so the
// request goes out at the tick where the countdown was 1. Either way the countdown ends at 0, even
// when the send fails.
TEST_P(GruuRequestTable, PhoneIsAskedForTheGruuWhenTheCountdownReachesOne) {
  const CountdownCase& c = GetParam();
  LogCapture cap(ZELTO_DBG_ERR);
  {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    gruu_handover.gruu_request_countdown = c.countdown;
  }
  // Closing the peer makes the send to the phone fail; -1 records that it is closed.
  if (c.phone_gone) {
    close(peer_);
    peer_ = -1;
  }
  int sent_at = 0;
  for (int t = 1; t <= 6; ++t) {
    tick();
    if (!c.phone_gone && sent_at == 0) {
      // Only the first tick that produced a GruuRequest document is kept.
      for (const std::string& doc : phone_documents()) {
        if (doc.find("GruuRequest") != std::string::npos) sent_at = t;
      }
    }
  }
  if (!c.phone_gone) {
    EXPECT_EQ(sent_at, c.sent_at_tick);
  }
  // A failed send is logged once and not tried again.
  EXPECT_EQ(cap.count("failed to send request"), c.phone_gone ? 1 : 0) << cap.text();
  std::lock_guard<std::mutex> guard(hid_req_lock);
  EXPECT_EQ(gruu_handover.gruu_request_countdown, 0) << "counted down and not retried";
}

INSTANTIATE_TEST_SUITE_P(Countdowns, GruuRequestTable,
                         ::testing::Values(CountdownCase{"after_paired", 1, 1, false},
                                           CountdownCase{"after_signin_success", 4, 4, false},
                                           CountdownCase{"none_due", 0, 0, false},
                                           CountdownCase{"phone_gone", 1, 0, true}),
                         [](const ::testing::TestParamInfo<CountdownCase>& info) { return std::string(info.param.name); });

// ---- The thread without its events ----

struct EventFailureCase {
  // The name passed to the event_create fault, which makes creating that one event fail.
  const char* event;
  // The log line the thread must write exactly once for that failure.
  const char* line;
};

// Clears the injected faults and restores the exit code, app_running and the stopping event, all
// of which the failing thread changed. This runs before the base teardown, so later tests start
// from a running application.
class EventFailureTable : public InterruptEpTickTest, public ::testing::WithParamInterface<EventFailureCase> {
 protected:
  void TearDown() override {
    platform::clear_faults();
    fatal_exit_code.store(0);
    app_running.store(1);
    app_stopping_event()->reset();
    InterruptEpTickTest::TearDown();
  }
};

// With event creation failing, the thread returns before its loop and never logs its launch. It
// sets exit code 1, clears app_running, and ends the session by raising link_down and kicking the
// control socket.
TEST_P(EventFailureTable, ThreadEndsTheProgramWithAFailureCode) {
  LogCapture cap(ZELTO_DBG_WRN);
  // The fault names the single event whose creation fails, so each row tests one failure path.
  platform::inject_fault(std::string("event_create:") + GetParam().event);
  zelto_th_interrupt_ep();  // returns at once: no loop runs
  EXPECT_EQ(cap.count(GetParam().line), 1) << cap.text();
  EXPECT_EQ(cap.count("Interrupt endpoint thread launched"), 0);
  EXPECT_EQ(fatal_exit_code.load(), 1);
  EXPECT_EQ(app_running.load(), 0);
  EXPECT_EQ(link_down.load(), 1) << "the session ends with the program";
  EXPECT_TRUE(ctl_socket.kicked());
}

// One row per event the thread creates, each with the log line its failure writes.
INSTANTIATE_TEST_SUITE_P(Events, EventFailureTable,
                         ::testing::Values(EventFailureCase{kEpIntrShutdownEventName, "Unable to create shutdown event: 8."},
                                           EventFailureCase{kIntCompleteEventName, "Cannot create interrupt complete events"}));

}  // namespace
