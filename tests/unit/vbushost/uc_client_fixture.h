#pragma once
// The UC client against a speakerphone played by the test: every request the client sends is
// kept, and the test makes the device's replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/vbus-host/uc_client.h"

namespace uc_client_test {

using namespace vbus;

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

inline Bytes padded(const std::string& h, std::size_t size = 33) {
  Bytes b = from_hex(h);
  b.resize(size, 0);
  return b;
}

// The device side: every request the client sent, and replies made by the test.
class UcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.heartbeat_ms = 1000;
    options_.interrupt_requests = 2;
    options_.reply_timeout_ms = 2000;
    log_.on_line = [this](const std::string& l) { events_ += l + "\n"; };
    device_.hid_interface = 3;
    Interface hid;
    hid.number = 3;
    hid.endpoints.push_back(Endpoint{0x83, 0x03, 64, 1, false});
    device_.configuration.interfaces.push_back(hid);
    AudioStream speaker;
    speaker.interface = 1;
    speaker.alternate = 1;
    speaker.endpoint.address = 0x01;
    speaker.format.channels = 1;
    speaker.format.rates = {16000};
    device_.speaker = speaker;
    AudioStream mic = speaker;
    mic.interface = 2;
    mic.endpoint.address = 0x82;
    device_.microphone = mic;
  }

  UcClient& start(uint32_t first_seqnum = 20) {
    client_.emplace(
        log_,
        [this](const Bytes& r) {
          sent_.push_back(*decode_submit(r));
          return true;
        },
        options_);
    client_->start(device_, first_seqnum, now_);
    return *client_;
  }

  void reply(const SubmitRequest& r, int32_t status, const Bytes& data = {}, uint32_t actual = UINT32_MAX) {
    answered_.insert(r.seqnum);
    SubmitReply rep;
    rep.command = 3;
    rep.seqnum = r.seqnum;
    rep.direction = r.direction;
    rep.ep = r.ep;
    rep.status = status;
    rep.actual_length = actual == UINT32_MAX ? static_cast<uint32_t>(data.size()) : actual;
    rep.data = data;
    EXPECT_TRUE(client_->record(encode_reply(rep), now_));
  }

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
    for (auto pending = open(0); !pending.empty(); pending = open(0)) {
      const SubmitRequest r = pending.front();
      if (r.setup.request == 0x09) reports.push_back(hex(r.out_data.data(), r.out_data.size()));
      reply(r, 0);
    }
    return reports;
  }

  // The device fills the oldest interrupt request with this input report.
  void input(const Bytes& report) {
    const auto pending = open(3);
    ASSERT_FALSE(pending.empty());
    reply(pending.front(), 0, report);
  }

  Options options_;
  EventLog log_;
  std::string events_;
  EnumerationResult device_;
  std::optional<UcClient> client_;
  std::vector<SubmitRequest> sent_;
  std::set<uint32_t> answered_;
  uint64_t now_ = 1000;
};

inline std::string trimmed(const std::string& hex_report) {
  // Output reports are compared without the zero bytes that fill them up.
  std::string s = hex_report;
  while (s.size() > 4 && s.ends_with("00")) s.resize(s.size() - 2);
  return s;
}

}  // namespace uc_client_test
