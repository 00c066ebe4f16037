// The UC client's side of the phone's HID interface: interrupt polling, heartbeats on their own
// clock, its reactions to the phone's keys and GRUU chunks, control requests that time out, and a
// client started again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/vbushost/uc_client_fixture.h"

using namespace uc_client_test;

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
  EXPECT_EQ(hb.seqnum, 22u);
  EXPECT_EQ(hb.ep, 0u);
  EXPECT_EQ(hb.direction, kUsbipDirOut);
  EXPECT_EQ(hb.setup.request_type, 0x21);
  EXPECT_EQ(hb.setup.request, 0x09);
  EXPECT_EQ(hb.setup.value, 0x0203);
  EXPECT_EQ(hb.setup.index, 3);
  EXPECT_EQ(hb.setup.length, 33);
  EXPECT_EQ(hb.transfer_buffer_length, 33u);
  EXPECT_EQ(hb.out_data, padded("03c10000"));

  // An empty interrupt reply (nothing in the device's interval) is followed by a new request.
  reply(sent_[0], 0);
  EXPECT_EQ(open(3).size(), 2u);
  EXPECT_EQ(sent_.back().seqnum, 23u);

  // Heartbeats follow their period; one still waiting on the default pipe is not doubled.
  EXPECT_EQ(uc.next_deadline(), 2000u);
  now_ = 1999;
  uc.tick(now_);
  EXPECT_EQ(open(0).size(), 1u);
  now_ = 2000;
  uc.tick(now_);
  EXPECT_EQ(open(0).size(), 1u);
  EXPECT_EQ(answer_control(), (std::vector<std::string>{hex(padded("03c10000").data(), 33)}));
  now_ = 3000;
  uc.tick(now_);
  EXPECT_EQ(answer_control().size(), 1u);
  EXPECT_NE(events_.find("{\"event\":\"hid_output\",\"report\":3,\"name\":\"heartbeat\",\"hex\":\"03c1"),
            std::string::npos);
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
      {"answer from idle (idle report first)",
       CallState::kNoChange,
       {"010000", "010100"},
       {"1328", "0601"},
       CallState::kInCall},
      {"answer an incoming call", CallState::kIncoming, {"010100"}, {"1328", "0601"}, CallState::kInCall},
      {"hang up", CallState::kInCall, {"010300"}, {"1338", "0600"}, CallState::kEnd},
      {"hold key in a call", CallState::kInCall, {"010100"}, {"1330", "0601"}, CallState::kHold},
      {"resume key on hold", CallState::kHold, {"010100"}, {"1328", "0601"}, CallState::kInCall},
      {"on-hook without a call", CallState::kNoChange, {"010300"}, {}, CallState::kNoChange},
      {"mute key twice", CallState::kInCall, {"011000", "011000"}, {"160010", "160030"}, CallState::kInCall},
      {"a digit", CallState::kInCall, {"010006"}, {}, CallState::kInCall},
      {"heartbeat answer", CallState::kNoChange, {"04c10200"}, {}, CallState::kNoChange},
      {"sign-in request",
       CallState::kNoChange,
       {"04c3040000000000"},
       {"03c51600" + hex(reinterpret_cast<const uint8_t*>("sip:alice@example.test"), 22), "03c50500616c696365",
        "03c5050070"
        "3c"
        "77"
        "26"
        "64"},
       CallState::kNoChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    answered_.clear();
    UcClient& uc = start();
    if (c.before != CallState::kNoChange) uc.set_call_state(c.before, "test");
    answer_control();
    for (const auto& in : c.inputs) input(padded(in));
    std::vector<std::string> outputs;
    for (const auto& r : answer_control()) outputs.push_back(trimmed(r));
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(uc.call_state(), c.after);
  }
  EXPECT_NE(events_.find("{\"event\":\"uc_key\",\"key\":\"key_5\",\"call_state\":\"in_call\"}"), std::string::npos);
  EXPECT_NE(events_.find("{\"event\":\"uc_signin_sent\",\"items\":3}"), std::string::npos);
  EXPECT_EQ(events_.find("p<w&d"), std::string::npos) << "the password stays out of the events";
}

TEST_F(UcClientTest, TheGruuArrivesAsTextFromTheDevicesChunks) {
  start();
  const std::string gruu = "sip:alice@example.test;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
  ASSERT_EQ(gruu.size(), 71u);
  input(padded("04424700" + hex(reinterpret_cast<const uint8_t*>(gruu.data()), 29)));
  input(padded("0402" + hex(reinterpret_cast<const uint8_t*>(gruu.data()) + 29, 31)));
  EXPECT_EQ(client_->gruu(), "");
  input(padded("0482" + hex(reinterpret_cast<const uint8_t*>(gruu.data()) + 60, 11)));
  EXPECT_EQ(client_->gruu(), gruu);
  EXPECT_NE(events_.find("{\"event\":\"uc_gruu\",\"text\":\"" + gruu + "\",\"length\":71,\"count\":1}"),
            std::string::npos)
      << events_;
  // The interrupt endpoint stays polled throughout.
  EXPECT_EQ(open(3).size(), 2u);
}

TEST_F(UcClientTest, AControlRequestWithoutAReplyTimesOutAndTheNextOneGoes) {
  options_.heartbeat_ms = 0;
  UcClient& uc = start();
  uc.set_call_state(CallState::kIncoming, "test");
  uc.set_call_state(CallState::kEnd, "test");
  ASSERT_EQ(open(0).size(), 1u);
  EXPECT_EQ(uc.next_deadline(), now_ + 2000);
  now_ += 2000;
  uc.tick(now_);
  EXPECT_NE(events_.find("{\"event\":\"uc_control_timeout\",\"request\":\"SET_REPORT(display_control incoming)\"}"),
            std::string::npos);
  const auto next = open(0);
  ASSERT_EQ(next.size(), 2u);  // the forgotten one and the next
  EXPECT_EQ(next.back().out_data, from_hex("1338"));
}

// A device that goes away takes its outstanding requests with it unanswered: when it comes back,
// the client polls its interrupt endpoint again with the full number of requests.
TEST_F(UcClientTest, AClientStartedAgainAfterAStopPollsTheInterruptEndpointAgain) {
  UcClient& uc = start(20);
  ASSERT_EQ(open(3).size(), 2u);
  uc.stop();
  sent_.clear();
  answered_.clear();
  uc.start(device_, 40, now_);
  EXPECT_EQ(open(3).size(), 2u);
}
