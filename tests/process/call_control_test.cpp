// The call-control round trip through the real norvex in playback mode, with the bus simulator
// playing the PC's USB stack and the UC client: the session reaches PAIRED through the UC
// client's heartbeat alone (the phone never says it is paired), the phone's GRUU reaches the UC
// client as text, the phone's answer key reaches the UC client as the hook switch, the UC
// client's in-call state reaches the phone as its call-state request, and the call's audio
// streams run while the call lasts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

constexpr const char* kGruu = "sip:alice@example.test;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

// The phone's side: once the UC client has paired the session and the GRUU was asked for again,
// the user answers on the phone and hangs up a little later.
constexpr const char* kPhoneScript =
    "expect WebServerConfig 30\n"
    "expect Notify 15\n"
    "expect GruuRequest 15\n"
    "sleep 1.5\n"
    "key AnswerCall\n"
    "expect LCInCall 10\n"
    "sleep 1.5\n"
    "key EndCall\n"
    "expect LCEndCall 10\n";

std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::size_t position(const std::string& log, const std::string& needle) {
  const auto at = log.find(needle);
  return at == std::string::npos ? log.size() + 1 : at;
}

}  // namespace

TEST(CallControl, HeartbeatPairsTheGruuReachesTheUcClientAndTheAnswerKeyComesBackAsTheInCallState) {
  NorvexMachine m;
  m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n");
  write_file(m.path("phone_script.txt"), kPhoneScript);
  auto process = start_session_run(
      m,
      std::string("--transport tcp --port 24811 --announce --announce-interval 0.2 --passcode-check none "
                  "--keepalive-interval 1 --gruu '") +
          kGruu + "' --script \"$W/phone_script.txt\"",
      {}, "--uc-client --heartbeat 500 --call-audio --tone-hz 440 --tone-dbfs -12 --record \"$W/mic.wav\"");
  const std::string phone_path = m.path(kPhoneRecord);
  const std::string bus_path = m.path(kBusEvents);
  const bool ended = wait_for_text(phone_path, "\"event\": \"expect-met\", \"conn\": 1, \"element\": \"LCEndCall\"",
                                   std::chrono::seconds(60)) ||
                     wait_for_text(phone_path, "expect-timeout", std::chrono::milliseconds(10));
  ASSERT_TRUE(ended) << read_file(phone_path) << read_file(bus_path) << read_file(m.log_path());
  // The streams close after the end state went out.
  EXPECT_TRUE(wait_for_text(bus_path, "\"event\":\"stream_stop\",\"stream\":\"microphone\"", std::chrono::seconds(5)));
  EXPECT_TRUE(wait_for_text(phone_path, "\"element\": \"MICstop\"", std::chrono::seconds(5)));
  const std::string phone = read_file(phone_path);
  const std::string bus = read_file(bus_path);

  // Paired by the heartbeat: the phone never sent a Status document, and it got Notify "Paired".
  EXPECT_EQ(phone.find("<Status>"), std::string::npos);
  EXPECT_NE(phone.find("Paired</Notify>"), std::string::npos) << phone;
  EXPECT_NE(read_file(m.log_path()).find("soft_device_state PAIRED"), std::string::npos);
  EXPECT_FALSE(lines_with(bus, "\"heartbeat_answer\"").empty()) << bus;

  // The GRUU arrives as the phone's text.
  const auto gruus = lines_with(bus, "\"event\":\"uc_gruu\"");
  ASSERT_FALSE(gruus.empty()) << bus;
  EXPECT_NE(gruus.front().find(std::string("\"text\":\"") + kGruu +
                               "\",\"length\":" + std::to_string(std::string(kGruu).size())),
            std::string::npos)
      << gruus.front();

  // The answer key: the idle telephony report, then the hook switch off-hook, and the UC client
  // answers with the in-call state, which reaches the phone as LCInCall.
  const std::size_t idle = position(bus, "\"hex\":\"010000");
  const std::size_t off_hook = position(bus, "\"hex\":\"010100");
  EXPECT_LT(idle, off_hook) << bus;
  EXPECT_LT(off_hook, position(bus, "{\"event\":\"uc_key\",\"key\":\"off_hook\"")) << bus;
  EXPECT_NE(bus.find("{\"event\":\"uc_call_state\",\"state\":\"in_call\",\"value\":40,\"reason\":\"off_hook\"}"),
            std::string::npos)
      << bus;
  EXPECT_NE(bus.find("\"name\":\"display_control in_call\",\"hex\":\"1328\",\"status\":0"), std::string::npos) << bus;
  EXPECT_NE(phone.find("\"element\": \"LCInCall\""), std::string::npos) << phone;

  // The end key: hook switch on-hook, the end state, LCEndCall at the phone.
  EXPECT_NE(bus.find("{\"event\":\"uc_call_state\",\"state\":\"end\",\"value\":56,\"reason\":\"on_hook\"}"),
            std::string::npos)
      << bus;
  EXPECT_LT(position(phone, "\"element\": \"LCInCall\""), position(phone, "\"element\": \"LCEndCall\"")) << phone;

  // The call's audio: both streams opened and closed, the phone told to start and stop its side.
  for (const char* e :
       {"{\"event\":\"stream_start\",\"stream\":\"speaker\",\"interface\":1,\"alternate\":1,\"result\":\"ok\"",
        "{\"event\":\"stream_start\",\"stream\":\"microphone\",\"interface\":2,\"alternate\":1,\"result\":\"ok\"",
        "{\"event\":\"stream_stop\",\"stream\":\"speaker\",\"interface\":1,\"alternate\":0,\"result\":\"ok\"",
        "{\"event\":\"stream_stop\",\"stream\":\"microphone\",\"interface\":2,\"alternate\":0,\"result\":\"ok\""}) {
    EXPECT_NE(bus.find(e), std::string::npos) << e << "\n" << bus;
  }
  for (const char* element : {"PBstart", "MICstart", "PBstop", "MICstop"}) {
    EXPECT_NE(phone.find(std::string("\"element\": \"") + element + "\""), std::string::npos) << element;
  }
  EXPECT_EQ(bus.find("\"usb_check_failed\""), std::string::npos) << bus;
  EXPECT_EQ(bus.find("\"uc_control_timeout\""), std::string::npos) << bus;

  UiControlClient ui(m.path(kUiSocket));
  ASSERT_EQ(ui.command("close"), "ok");
  EXPECT_EQ(process->wait(), 0) << read_file(m.log_path());
}
