// The UC client against a speakerphone played by the test: the requests it makes after the
// enumeration (interrupt polling, heartbeats, SET_REPORT and SET_INTERFACE, isochronous audio on
// 10 ms absolute deadlines), its reactions to the phone's input reports, and its script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tools/vbus-host/uc_client.h"
#include "tools/vbus-host/wav_file.h"

using namespace vbus;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte; the i + 1 bound drops an odd last digit, and a pair that is not
// hex makes std::stoul throw.
Bytes from_hex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Reports here are 33 bytes, so a short prefix such as 010100 becomes its 3 bytes followed by 30
// zero bytes.
Bytes padded(const std::string& h, std::size_t size = 33) {
  Bytes b = from_hex(h);
  b.resize(size, 0);
  return b;
}

// The device side: every request the client sent, and replies made by the test.
class UcClientTest : public ::testing::Test {
 protected:
  // A device with one HID interface and mono 16 kHz speaker and microphone streams; the endpoint
  // addresses set the numbers passed to open: 0x83 is IN endpoint 3 for interrupt reports, 0x01 is
  // OUT endpoint 1 for the speaker and 0x82 is IN endpoint 2 for the microphone.
  void SetUp() override {
    // Because now_ starts at 1000, a 1000 ms period puts the first periodic heartbeat at 2000;
    // reply_timeout_ms is how long an unanswered control request is waited on.
    options_.heartbeat_ms = 1000;
    options_.interrupt_requests = 2;
    options_.reply_timeout_ms = 2000;
    // Every event line is appended to events_, which the tests search for expected JSON fragments.
    log_.on_line = [this](const std::string& l) { events_ += l + "\n"; };
    device_.hid_interface = 3;
    Interface hid;
    hid.number = 3;
    // The 64 here matches the transfer_buffer_length that each interrupt polling request carries.
    hid.endpoints.push_back(Endpoint{0x83, 0x03, 64, 1, false});
    device_.configuration.interfaces.push_back(hid);
    AudioStream speaker;
    speaker.interface = 1;
    speaker.alternate = 1;
    speaker.endpoint.address = 0x01;
    speaker.format.channels = 1;
    speaker.format.rates = {16000};
    device_.speaker = speaker;
    // The microphone copies the speaker's format and alternate setting and changes only its
    // interface and endpoint, so both streams switch to alternate 1.
    AudioStream mic = speaker;
    mic.interface = 2;
    mic.endpoint.address = 0x82;
    device_.microphone = mic;
  }

  // Each call builds a fresh client over the same log and options, so a test must change options_
  // before calling start; the send callback decodes every request into sent_ and always reports
  // success.
  UcClient& start(uint32_t first_seqnum = 20) {
    client_.emplace(log_, [this](const Bytes& r) {
      sent_.push_back(*decode_submit(r));
      return true;
    }, options_);
    client_->start(device_, first_seqnum, now_);
    return *client_;
  }

  // Builds the device's RET_SUBMIT reply (command 3 in USB/IP) with r's seqnum, direction and
  // endpoint, and marks r as answered so open stops listing it; the client must accept the reply.
  void reply(const SubmitRequest& r, int32_t status, const Bytes& data = {}, uint32_t actual = UINT32_MAX) {
    answered_.insert(r.seqnum);
    SubmitReply rep;
    rep.command = 3;
    rep.seqnum = r.seqnum;
    rep.direction = r.direction;
    rep.ep = r.ep;
    rep.status = status;
    // UINT32_MAX means no explicit length, so actual_length becomes data.size(); otherwise the
    // length can differ from the bytes sent, such as 320 of 480 in the audio test.
    rep.actual_length = actual == UINT32_MAX ? static_cast<uint32_t>(data.size()) : actual;
    rep.data = data;
    EXPECT_TRUE(client_->record(encode_reply(rep), now_));
  }

  // Lists the requests on endpoint ep that no reply has covered yet, oldest first, in the order
  // the client sent them.
  std::vector<SubmitRequest> open(uint32_t ep) {
    std::vector<SubmitRequest> out;
    for (const auto& r : sent_)
      if (r.ep == ep && !answered_.contains(r.seqnum)) out.push_back(r);
    return out;
  }

  // Answers control requests with a status reply until none waits; returns the OUT data of the
  // SET_REPORTs among them as hex, in order.
  std::vector<std::string> answer_control() {
    std::vector<std::string> reports;
    // open(0) is asked again after every reply, because answering one control request can make the
    // client send the next one in its queue.
    for (auto pending = open(0); !pending.empty(); pending = open(0)) {
      const SubmitRequest r = pending.front();
      // 0x09 is the HID SET_REPORT request; other requests, such as SET_INTERFACE, are answered
      // but not returned.
      if (r.setup.request == 0x09) reports.push_back(hex(r.out_data.data(), r.out_data.size()));
      reply(r, 0);
    }
    return reports;
  }

  // The device fills the oldest interrupt request with this input report.
  void input(const Bytes& report) {
    // The report goes to the oldest open request on endpoint 3, so the client must keep at least
    // one request outstanding there.
    const auto pending = open(3);
    ASSERT_FALSE(pending.empty());
    reply(pending.front(), 0, report);
  }

  Options options_;
  EventLog log_;
  std::string events_;
  EnumerationResult device_;
  // The optional lets start build the client again in place, several times within one test.
  std::optional<UcClient> client_;
  std::vector<SubmitRequest> sent_;
  std::set<uint32_t> answered_;
  // A simulated clock in milliseconds, passed to start, tick and record, and moved by hand in the
  // tests.
  uint64_t now_ = 1000;
};

// Drops trailing 00 pairs but never goes below two bytes, so 0600 followed by zeros compares as
// 0600, not 06.
std::string trimmed(const std::string& hex_report) {
  // Output reports are compared without the zero bytes that fill them up.
  std::string s = hex_report;
  while (s.size() > 4 && s.ends_with("00")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

TEST_F(UcClientTest, PollsTheInterruptEndpointAndSendsHeartbeatsOnTheirOwnClock) {
  UcClient& uc = start(20);
  // Two interrupt IN requests, then the first heartbeat, numbered on from the enumeration.
  ASSERT_EQ(sent_.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent_[i].seqnum, 20u + i);
    EXPECT_EQ(sent_[i].ep, 3u);
    EXPECT_EQ(sent_[i].direction, kUsbipDirIn);
    EXPECT_EQ(sent_[i].transfer_buffer_length, 64u);
  }
  const SubmitRequest& hb = sent_[2];
  // 22 follows the two interrupt requests numbered 20 and 21.
  EXPECT_EQ(hb.seqnum, 22u);
  EXPECT_EQ(hb.ep, 0u);
  EXPECT_EQ(hb.direction, kUsbipDirOut);
  EXPECT_EQ(hb.setup.request_type, 0x21);
  EXPECT_EQ(hb.setup.request, 0x09);
  // Under the HID class request layout, 0x21 is a class request to an interface, and wValue 0x0203
  // holds report type 2 (output) in its high byte and report ID 3 in its low byte; wIndex 3 is the
  // HID interface.
  EXPECT_EQ(hb.setup.value, 0x0203);
  EXPECT_EQ(hb.setup.index, 3);
  EXPECT_EQ(hb.setup.length, 33);
  EXPECT_EQ(hb.transfer_buffer_length, 33u);
  EXPECT_EQ(hb.out_data, padded("03c10000"));

  // An empty interrupt reply (nothing in the device's interval) is followed by a new request.
  reply(sent_[0], 0);
  // Two remain open because the answered request 20 is replaced by request 23, which keeps
  // interrupt_requests outstanding.
  EXPECT_EQ(open(3).size(), 2u);
  EXPECT_EQ(sent_.back().seqnum, 23u);

  // Heartbeats follow their period; one still waiting on the default pipe is not doubled.
  EXPECT_EQ(uc.next_deadline(), 2000u);
  // The deadline is 2000 because the 1000 ms period runs from the start at 1000; at 1999 nothing
  // new is sent.
  now_ = 1999;
  uc.tick(now_);
  EXPECT_EQ(open(0).size(), 1u);
  // A heartbeat is due at 2000, but the one sent at start is still open, so the count stays at one
  // instead of two.
  now_ = 2000;
  uc.tick(now_);
  EXPECT_EQ(open(0).size(), 1u);
  EXPECT_EQ(answer_control(), (std::vector<std::string>{hex(padded("03c10000").data(), 33)}));
  // With the first heartbeat answered, the one due at 3000 goes out, and draining yields exactly
  // one report.
  now_ = 3000;
  uc.tick(now_);
  EXPECT_EQ(answer_control().size(), 1u);
  EXPECT_NE(events_.find("{\"event\":\"hid_output\",\"report\":3,\"name\":\"heartbeat\",\"hex\":\"03c1"), std::string::npos);
}

TEST_F(UcClientTest, ReactsToThePhonesKeysAsASoftphoneDoes) {
  options_.signin = {"sip:alice@example.test", "alice", "p<w&d"};
  struct Case {
    const char* name;
    CallState before;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    CallState after;
  } cases[] = {
      {"answer from idle (idle report first)", CallState::kNoChange, {"010000", "010100"}, {"1328", "0601"}, CallState::kInCall},
      {"answer an incoming call", CallState::kIncoming, {"010100"}, {"1328", "0601"}, CallState::kInCall},
      {"hang up", CallState::kInCall, {"010300"}, {"1338", "0600"}, CallState::kEnd},
      {"hold key in a call", CallState::kInCall, {"010100"}, {"1330", "0601"}, CallState::kHold},
      {"resume key on hold", CallState::kHold, {"010100"}, {"1328", "0601"}, CallState::kInCall},
      {"on-hook without a call", CallState::kNoChange, {"010300"}, {}, CallState::kNoChange},
      {"mute key twice", CallState::kInCall, {"011000", "011000"}, {"160010", "160030"}, CallState::kInCall},
      {"a digit", CallState::kInCall, {"010006"}, {}, CallState::kInCall},
      {"heartbeat answer", CallState::kNoChange, {"04c10200"}, {}, CallState::kNoChange},
      {"sign-in request", CallState::kNoChange, {"04c3040000000000"},
       {"03c51600" + hex(reinterpret_cast<const uint8_t*>("sip:alice@example.test"), 22), "03c50500616c696365",
        "03c5050070" "3c" "77" "26" "64"},
       CallState::kNoChange},
  };
  // Each case restarts the client on a cleared record, so unanswered requests from earlier cases
  // do not count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    answered_.clear();
    UcClient& uc = start();
    // kNoChange here means that no state is preset.
    if (c.before != CallState::kNoChange) uc.set_call_state(c.before, "test");
    // Drains the reports caused by the start and the preset state, so only the reactions to the
    // keys are collected below.
    answer_control();
    for (const auto& in : c.inputs) input(padded(in));
    std::vector<std::string> outputs;
    for (const auto& r : answer_control()) outputs.push_back(trimmed(r));
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(uc.call_state(), c.after);
  }
  // events_ is never cleared between cases, so these searches cover the events of every case.
  EXPECT_NE(events_.find("{\"event\":\"uc_key\",\"key\":\"key_5\",\"call_state\":\"in_call\"}"), std::string::npos);
  EXPECT_NE(events_.find("{\"event\":\"uc_signin_sent\",\"items\":3}"), std::string::npos);
  // The password is sent to the device but must not appear in any event line.
  EXPECT_EQ(events_.find("p<w&d"), std::string::npos) << "the password stays out of the events";
}

TEST_F(UcClientTest, TheGruuArrivesAsTextFromTheDevicesChunks) {
  start();
  const std::string gruu = "sip:alice@example.test;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
  ASSERT_EQ(gruu.size(), 71u);
  // The 71 characters arrive in chunks of 29, 31 and 11 bytes, each chunk inside a 33-byte input
  // report.
  input(padded("04424700" + hex(reinterpret_cast<const uint8_t*>(gruu.data()), 29)));
  input(padded("0402" + hex(reinterpret_cast<const uint8_t*>(gruu.data()) + 29, 31)));
  // Nothing is published until the last chunk completes the text.
  EXPECT_EQ(client_->gruu(), "");
  input(padded("0482" + hex(reinterpret_cast<const uint8_t*>(gruu.data()) + 60, 11)));
  EXPECT_EQ(client_->gruu(), gruu);
  EXPECT_NE(events_.find("{\"event\":\"uc_gruu\",\"text\":\"" + gruu + "\",\"length\":71,\"count\":1}"), std::string::npos)
      << events_;
  // The interrupt endpoint stays polled throughout.
  EXPECT_EQ(open(3).size(), 2u);
}

TEST_F(UcClientTest, TheCallsAudioStreamsRunOnTenMillisecondDeadlinesWithFewRequestsOutstanding) {
  char templ[] = "/tmp/vbushost-uc-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so templ then holds the path of the created directory;
  // the recording goes there and the directory is removed at the end.
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  options_.call_audio = true;
  // Heartbeats are off so that the only control requests are the call's.
  options_.heartbeat_ms = 0;
  options_.audio.tone_hz = 1000;
  options_.audio.tone_dbfs = -6;
  options_.audio.record_path = dir + "/mic.wav";
  // At most 3 speaker and 2 microphone requests may be outstanding; the checks below reach both
  // limits.
  options_.audio.out_outstanding = 3;
  options_.audio.in_outstanding = 2;
  UcClient& uc = start();
  // The hook key from idle answers the call, which starts the audio streams.
  input(padded("010100"));
  // The in-call state, the LED, then both streams to alternate 1.
  answer_control();
  // Request 11 is USB SET_INTERFACE, with the interface in wIndex and the alternate setting in
  // wValue, so {1,1} then {2,1} switch the speaker and then the microphone to alternate 1.
  std::vector<std::pair<uint16_t, uint16_t>> interfaces;
  for (const auto& r : sent_)
    if (r.ep == 0 && r.setup.request == 11) interfaces.emplace_back(r.setup.index, r.setup.value);
  EXPECT_EQ(interfaces, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}}));
  // The streams run on absolute 10 ms deadlines counted from t0, so the first period falls due at
  // t0 + 10.
  const uint64_t t0 = now_;
  EXPECT_EQ(uc.next_deadline(), t0 + 10);

  // Late and irregular ticks still make one period per 10 ms since the start.
  for (uint64_t t : {t0 + 10, t0 + 25, t0 + 31}) {
    // Ticks at +10, +25 and +31 cover the deadlines +10, +20 and +30 with one period each, so late
    // ticks neither drop nor add a period.
    now_ = t;
    uc.tick(now_);
  }
  auto outs = open(1);
  auto ins = open(2);
  ASSERT_EQ(outs.size(), 3u);
  ASSERT_EQ(ins.size(), 2u);  // the third period found two IN requests outstanding
  const SubmitRequest& out = outs.front();
  EXPECT_EQ(out.direction, kUsbipDirOut);
  // 10 ms of 16000 Hz mono is 160 samples of 2 bytes, hence 320 bytes spread over 10 packets.
  EXPECT_EQ(out.transfer_buffer_length, 320u);
  EXPECT_EQ(out.number_of_packets, 10u);
  // The 160 bytes after the samples give 16 bytes to each of the 10 packets, the size of a USB/IP
  // isochronous packet descriptor.
  ASSERT_EQ(out.out_data.size(), 320u + 160u);
  int peak = 0;
  // Samples are signed 16-bit little-endian; the peak of a -6 dBFS tone is 32767 × 10^(-6/20),
  // about 16423, checked within 2.
  for (std::size_t i = 0; i < 320; i += 2) peak = std::max(peak, std::abs(static_cast<int16_t>(out.out_data[i] | (out.out_data[i + 1] << 8))));
  EXPECT_NEAR(peak, 32767 * std::pow(10.0, -6.0 / 20), 2);
  EXPECT_EQ(ins.front().transfer_buffer_length, 320u);
  EXPECT_EQ(ins.front().direction, kUsbipDirIn);

  // Three OUT requests outstanding: the next period's audio is skipped until one is acknowledged.
  now_ = t0 + 40;
  // All three OUT slots are still taken, so this fourth period's speaker audio is skipped instead
  // of queued.
  uc.tick(now_);
  EXPECT_EQ(open(1).size(), 3u);
  // The OUT reply carries 160 zero bytes and an actual length of 0, and the client counts it as
  // one acknowledgement.
  reply(outs[0], 0, Bytes(160, 0), 0);
  Bytes audio(320 + 160, 0);
  for (std::size_t i = 0; i < 320; ++i) audio[i] = static_cast<uint8_t>(i);
  // The IN reply carries 480 bytes, where byte i holds i for the first 320, with an actual length
  // of 320; the client counts 320 bytes in.
  reply(ins[0], 0, audio, 320);
  // With one OUT slot free, the period at t0 + 50 sends again and brings the count back to 3, so
  // only the period at t0 + 40 counts as skipped.
  now_ = t0 + 50;
  uc.tick(now_);
  EXPECT_EQ(open(1).size(), 3u);
  EXPECT_EQ(uc.audio().out_acked(), 1u);
  EXPECT_EQ(uc.audio().out_skipped(), 1u);
  EXPECT_EQ(uc.audio().in_bytes(), 320u);

  // Hanging up closes both streams; no audio requests follow.
  input(padded("010300"));
  // Hanging up sets both interfaces back to alternate 0, after the two earlier switches to 1.
  answer_control();
  interfaces.clear();
  for (const auto& r : sent_)
    if (r.ep == 0 && r.setup.request == 11) interfaces.emplace_back(r.setup.index, r.setup.value);
  EXPECT_EQ(interfaces, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}, {1, 0}, {2, 0}}));
  // Once the streams are closed, no request of any kind follows, even with a period past due.
  const std::size_t before = sent_.size();
  now_ = t0 + 100;
  uc.tick(now_);
  EXPECT_EQ(sent_.size(), before);
  WavAudio recorded;
  std::string error;
  ASSERT_TRUE(read_wav(options_.audio.record_path, recorded, error)) << error;
  // The recording holds the 160 samples of the single IN reply; sample 1 is bytes 2 and 3 read
  // little-endian, which gives 0x0302.
  EXPECT_EQ(recorded.samples.size(), 160u);
  EXPECT_EQ(recorded.samples[1], 0x0302);
  std::filesystem::remove_all(dir);
}

TEST_F(UcClientTest, TheScriptDrivesCallStatesAndTextsAndWaitsForTheUser) {
  std::string error;
  ASSERT_TRUE(parse_script("# an incoming call that the user answers on the phone\n"
                           "call incoming\n"
                           "text other_party_name Bob\n"
                           "wait 100\n"
                           "wait-for in_call 5000\n"
                           "mute on\n",
                           options_.script, error))
      << error;
  // Heartbeats are off so that the drained reports come only from the script.
  options_.heartbeat_ms = 0;
  UcClient& uc = start();
  std::vector<std::string> outputs;
  for (const auto& r : answer_control()) outputs.push_back(trimmed(r));
  EXPECT_EQ(outputs, (std::vector<std::string>{"1320", "140680", "1580" "42006f0062"}));
  // Only the wait 100 step sets a deadline; after it ends, wait-for in_call sends nothing while
  // the call is still incoming.
  EXPECT_EQ(uc.next_deadline(), now_ + 100);
  now_ += 100;
  uc.tick(now_);
  now_ += 1000;
  uc.tick(now_);
  EXPECT_TRUE(answer_control().empty());
  // Answering on the phone meets the wait, so mute on follows the call-state and LED reports.
  input(padded("010100"));
  outputs.clear();
  for (const auto& r : answer_control()) outputs.push_back(trimmed(r));
  EXPECT_EQ(outputs, (std::vector<std::string>{"1328", "0601", "160010"}));
  EXPECT_NE(events_.find("{\"event\":\"uc_script_wait_met\",\"condition\":\"in_call\"}"), std::string::npos);
  EXPECT_NE(events_.find("{\"event\":\"uc_script_end\",\"steps\":5}"), std::string::npos);
}

TEST_F(UcClientTest, AControlRequestWithoutAReplyTimesOutAndTheNextOneGoes) {
  // Heartbeats are off so that the only control requests are the two call-state reports.
  options_.heartbeat_ms = 0;
  UcClient& uc = start();
  uc.set_call_state(CallState::kIncoming, "test");
  // Only one control request is in flight at a time: the second call state waits behind the first,
  // which is never answered.
  uc.set_call_state(CallState::kEnd, "test");
  ASSERT_EQ(open(0).size(), 1u);
  // 2000 is reply_timeout_ms from SetUp, counted from the moment the unanswered request was sent.
  EXPECT_EQ(uc.next_deadline(), now_ + 2000);
  now_ += 2000;
  uc.tick(now_);
  EXPECT_NE(events_.find("{\"event\":\"uc_control_timeout\",\"request\":\"SET_REPORT(display_control incoming)\"}"),
            std::string::npos);
  const auto next = open(0);
  // The test never answers the timed-out request, so it stays in open(0) next to the end-of-call
  // report that is sent afterwards.
  ASSERT_EQ(next.size(), 2u);  // the forgotten one and the next
  EXPECT_EQ(next.back().out_data, from_hex("1338"));
}

// The first text uses every kind of step and must parse; each other text shows the error for one
// bad line.
TEST(UcScript, StepsAreCheckedLineByLine) {
  struct Case {
    const char* text;
    const char* error;  // "" when it parses
  } cases[] = {
      {"wait 10\nwait-for gruu\nwait-for key 300\ncall hold\ntext call_status Ringing now\nmute off\nled on\n"
       "signin sip:a@b user pw\ndismiss-signin\nsignout-deskphone\nheartbeat 0\naudio start\nreport 0601\n", ""},
      {"\n# comment\nwait x", "line 3: wait needs milliseconds"},
      {"call ringing", "line 1: unknown call state 'ringing'"},
      {"text nobody Bob", "line 1: unknown display field 'nobody'"},
      {"wait-for phone", "line 1: wait-for gruu, in_call, idle or key"},
      {"signin sip:a@b user", "line 1: signin URI USER PASSWORD"},
      {"report 0", "line 1: report needs the report's bytes in hex, id first"},
      {"dance", "line 1: unknown step 'dance'"},
  };
  for (const auto& c : cases) {
    std::vector<ScriptStep> steps;
    std::string error;
    // parse_script returns true exactly when no error text is expected, and on failure it sets
    // error to that text.
    EXPECT_EQ(parse_script(c.text, steps, error), std::string(c.error).empty()) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// A device that goes away takes its outstanding requests with it unanswered: when it comes back,
// the client polls its interrupt endpoint again with the full number of requests.
TEST_F(UcClientTest, AClientStartedAgainAfterAStopPollsTheInterruptEndpointAgain) {
  UcClient& uc = start(20);
  ASSERT_EQ(open(3).size(), 2u);
  // Requests from the stopped session stay unanswered for good, so the record is cleared before
  // the restart.
  uc.stop();
  sent_.clear();
  answered_.clear();
  // The restart numbers from 40 and must post both polling requests again, without counting the
  // two lost ones as outstanding.
  uc.start(device_, 40, now_);
  EXPECT_EQ(open(3).size(), 2u);
}

TEST_F(UcClientTest, LatencyMarksSoundOnePeriodInEachIntervalAndAreLoggedWhenSent) {
  options_.call_audio = true;
  options_.heartbeat_ms = 0;
  options_.audio.tone_hz = 1000;
  // A 30 ms mark interval with 10 ms periods makes every third period sound.
  options_.audio.mark_every_ms = 30;
  // With 16 allowed outstanding, none of these seven periods is skipped for lack of a reply.
  options_.audio.out_outstanding = 16;
  UcClient& uc = start();
  input(padded("010100"));
  answer_control();
  const uint64_t t0 = now_;
  // Ticks at t0 + 10 through t0 + 70 give seven periods, numbered 0 to 6.
  for (uint64_t k = 1; k <= 7; ++k) {
    now_ = t0 + 10 * k;
    uc.tick(now_);
  }
  const auto outs = open(1);
  ASSERT_EQ(outs.size(), 7u);
  // Periods 0, 3 and 6 carry the tone, every other one is silent.
  for (std::size_t p = 0; p < outs.size(); ++p) {
    const Bytes& d = outs[p].out_data;
    // A period sounds if any of its first 320 bytes, the samples, is non-zero; the bytes after
    // them are not examined.
    const bool sounding = std::any_of(d.begin(), d.begin() + 320, [](uint8_t b) { return b != 0; });
    EXPECT_EQ(sounding, p % 3 == 0) << p;
  }
  std::size_t marks = 0;
  // Walks every speaker_mark event in order and checks that the k-th one names period 3k, so the
  // marks read 0, 3 and 6.
  for (std::size_t at = events_.find("\"event\":\"speaker_mark\""); at != std::string::npos;
       at = events_.find("\"event\":\"speaker_mark\"", at + 1)) {
    const std::string expected = "\"event\":\"speaker_mark\",\"period\":" + std::to_string(marks * 3) + ",";
    EXPECT_EQ(events_.compare(at, expected.size(), expected), 0) << events_.substr(at, 80);
    ++marks;
  }
  EXPECT_EQ(marks, 3u);
  // At least one logged event carries a monotonic_us field.
  EXPECT_NE(events_.find("\"monotonic_us\":"), std::string::npos);
}
