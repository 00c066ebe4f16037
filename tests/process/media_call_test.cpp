// A call with its media through the real norvex in playback mode, checked on the wire: the phone
// (TLS, on 127.0.0.2) asks for SRTP and answers the DSCP question with 46, the UC client plays a
// 440 Hz tone into the speaker stream and records the microphone, the phone sends a 1 kHz tone and
// records what reaches it. A capture of the loopback shows the PC's packets: G.722 in RTP, one per
// 10 ms, sequence and timestamp advancing packet by packet, SRTP-sized and marked for voice; both
// tones arrive at the frequency and level they were sent with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media_call_run.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_check_command.h"

using namespace testing_support;

namespace {

constexpr const char* kCaFile = "install/caCerts/corvZeltoCaCerts.pem";
constexpr const char* kPc = "127.0.0.1";
constexpr const char* kPhone = "127.0.0.2";
constexpr int kMediaPort = 5004;
constexpr int kSpeakerHz = 440;
constexpr int kMicrophoneHz = 1000;
constexpr int kToneDbfs = -12;
constexpr const char* kFreqTolerance = "5";
constexpr const char* kLevelTolerance = "2";
// The phone's answer to the DSCP question, and what the socket's packets then carry: 46 lies in
// the voice range, and voice traffic is marked CS7.
constexpr const char* kPhoneDscp = "46";
constexpr int kVoiceDscp = 56;
// Unmarked packets allowed at the start of the stream, before the answer was handled.
constexpr std::size_t kUnmarkedAllowed = 5;

// The media format on the wire: G.722, an 80-byte frame each 10 ms, the 12-byte RTP header and the
// 10-byte SRTP tag, in UDP.
constexpr int kG722PayloadType = 9;
constexpr uint32_t kFrameBytes = 80;
constexpr int kUdpHeaderBytes = 8;
constexpr int kRtpHeaderBytes = 12;
constexpr int kSrtpTagBytes = 10;
constexpr int kSrtpUdpLength = kUdpHeaderBytes + kRtpHeaderBytes + static_cast<int>(kFrameBytes) + kSrtpTagBytes;
constexpr uint32_t kStreamStartTimestamp = 0x78C5F0F8;
constexpr uint32_t kFirstSsrc = 0x76767776;  // the first stream of a run with SRTP
constexpr double kPeriodMs = 10.0;
constexpr double kPeriodToleranceMs = 2.0;  // for the median
constexpr double kGapMinMs = 5.0, kGapMaxMs = 15.0;
constexpr double kGapsInRangeShare = 0.9;
constexpr std::size_t kMinPackets = 150;  // 1.5 s of the call's 3 s

// A valid phone key: 30 octets in base64.
constexpr const char* kPhoneKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";

// Once paired (and the GRUU asked for again), the user answers; the phone's key follows the
// microphone request; three seconds later the user hangs up.
const std::string kPhoneScript = std::string(
                                     "expect WebServerConfig 30\n"
                                     "expect Notify 15\n"
                                     "expect GruuRequest 15\n"
                                     "sleep 0.5\n"
                                     "key AnswerCall\n"
                                     "expect MICstart 10\n"
                                     "srtp_key ") +
                                 kPhoneKey +
                                 "\n"
                                 "sleep 3\n"
                                 "key EndCall\n"
                                 "expect LCEndCall 10\n";

struct RtpPacket {
  std::string src, dst;
  int payload_type = -1;
  uint32_t seq = 0;
  uint32_t timestamp = 0;
  double time_s = 0;
  int dscp = -1;
  bool marker = false;
  uint32_t ssrc = 0;
  int udp_length = 0;
};

constexpr std::size_t kFieldCount = 10;

std::vector<RtpPacket> parse_rtp(const std::string& text) {
  std::vector<RtpPacket> packets;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() != kFieldCount) continue;
    RtpPacket p;
    p.src = f[0];
    p.dst = f[1];
    p.payload_type = std::atoi(f[2].c_str());
    p.seq = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
    p.timestamp = static_cast<uint32_t>(std::strtoul(f[4].c_str(), nullptr, 10));
    p.time_s = std::strtod(f[5].c_str(), nullptr);
    p.dscp = std::atoi(f[6].c_str());
    p.marker = f[7] == "1" || f[7] == "True";
    p.ssrc = static_cast<uint32_t>(std::strtoul(f[8].c_str(), nullptr, 0));
    p.udp_length = std::atoi(f[9].c_str());
    packets.push_back(p);
  }
  return packets;
}

std::vector<RtpPacket> between(const std::vector<RtpPacket>& all, const char* src, const char* dst) {
  std::vector<RtpPacket> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const RtpPacket& p) { return p.src == src && p.dst == dst; });
  return out;
}

// The first line of `text` holding `needle`, or "".
std::string line_with(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Runs tone_check.py on `wav` against the tone that was sent: frequency, level and no gap inside
// the tone (a period of silence or of lost audio); its report goes with a failure.
::testing::AssertionResult tone_arrived(const NorvexMachine& m, const std::string& wav, int hz) {
  const std::string report = m.path(std::filesystem::path(wav).filename().string() + ".tone.txt");
  ChildProcess check(
      tone_check_command(
          wav, {.hz = hz, .dbfs = kToneDbfs, .freq_tolerance = kFreqTolerance, .dbfs_tolerance = kLevelTolerance}),
      {}, report);
  const int rc = check.wait();
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wav << " (exit " << rc << "): " << read_file(report);
}

}  // namespace

TEST(MediaCall, TonesCrossBothWaysWithSrtpAndThePcStreamIsPacedSequencedAndMarked) {
  if (!program_on_path("ffmpeg") || !program_on_path("tshark")) GTEST_SKIP() << "needs ffmpeg and tshark";
  NorvexMachine m;
  std::filesystem::create_directories(m.path("pki"));
  std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
  OpenSslPki pki(m.path("pki"));
  ASSERT_TRUE(pki.ok());
  std::filesystem::copy_file(pki.trusted_ca(), m.path(kCaFile));
  m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n\"Path\"=\"" +
                     m.path("install/") + "\"\n");
  write_file(m.path("phone_script.txt"), kPhoneScript);

  auto run = start_media_call_run(
      m,
      "--uc-client --heartbeat 500 --call-audio --tone-hz " + std::to_string(kSpeakerHz) + " --tone-dbfs " +
          std::to_string(kToneDbfs) + " --record \"$W/microphone.wav\"",
      "--transport tls --cert \"" + pki.good.cert + "\" --key \"" + pki.good.key + "\" --listen " + kPhone +
          " --announce --announce-from " + kPhone +
          " --announce-interval 0.2 --passcode-check none --keepalive-interval 1 --gruu 'sip:bob@example.test;gr=x'"
          " --media-port " +
          std::to_string(kMediaPort) + " --srtp-encryption TRUE --media-record \"$W/speaker.wav\" --media-send tone:" +
          std::to_string(kMicrophoneHz) + ":" + std::to_string(kToneDbfs) + " --reply 'QoSDSCPValue=<QoSDSCPValue>" +
          kPhoneDscp + "</QoSDSCPValue>' --script \"$W/phone_script.txt\"");
  const std::string phone_path = m.path(kCallPhoneRecord);
  const bool ended = wait_for_text(phone_path, "\"event\": \"script-end\"", std::chrono::seconds(40)) ||
                     wait_for_text(phone_path, "expect-timeout", std::chrono::milliseconds(10));
  ASSERT_TRUE(ended) << read_file(phone_path) << read_file(m.path(kCallBusEvents)) << read_file(m.log_path());
  // Both media children end (and the speaker WAV is written) once the streams stop.
  EXPECT_TRUE(wait_for_text(phone_path, "\"event\": \"media_rx_stopped\"", std::chrono::seconds(5)));
  EXPECT_TRUE(wait_for_text(phone_path, "\"event\": \"media_tx_stopped\"", std::chrono::seconds(5)));
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(m.log_path());
  const std::string phone = read_file(phone_path);
  const std::string log = read_file(m.log_path());
  ASSERT_EQ(phone.find("expect-timeout"), std::string::npos) << phone;

  // The DSCP question was asked, answered and applied.
  EXPECT_NE(phone.find("\"element\": \"QoSDSCPValue\""), std::string::npos) << phone;
  EXPECT_NE(log.find(std::string("Set DSCP value to ") + kPhoneDscp + " (0x2E) is succesfull"), std::string::npos)
      << log;

  // SRTP both ways: the phone decrypted with the PC's key and sent with its own, and no packet
  // failed its authentication.
  const std::string rx = line_with(phone, "\"event\": \"media_rx_started\"");
  const std::string tx = line_with(phone, "\"event\": \"media_tx_started\"");
  EXPECT_NE(rx.find("\"srtp\": true"), std::string::npos) << phone;
  EXPECT_NE(tx.find("\"srtp\": true"), std::string::npos) << phone;
  const std::string rx_end = line_with(phone, "\"event\": \"media_rx_stopped\"");
  EXPECT_TRUE(rx_end.find("\"auth_failures\"") == std::string::npos ||
              rx_end.find("\"auth_failures\": 0,") != std::string::npos)
      << rx_end;

  const auto all = parse_rtp(rtp_fields_of_capture(m, kMediaPort));
  const auto to_phone = between(all, kPc, kPhone);
  const auto to_pc = between(all, kPhone, kPc);
  ASSERT_GE(to_phone.size(), kMinPackets) << all.size() << " RTP packets captured";
  ASSERT_GE(to_pc.size(), kMinPackets);

  // The PC's stream: one new stream, G.722, the sequence number and timestamp advancing by one
  // packet and one frame each time.
  EXPECT_TRUE(to_phone.front().marker);
  EXPECT_EQ(to_phone.front().timestamp, kStreamStartTimestamp);
  EXPECT_EQ(to_phone.front().ssrc, kFirstSsrc);
  std::size_t bad_seq = 0, bad_ts = 0, bad_form = 0, markers = 0, unmarked_late = 0, first_marked = to_phone.size();
  std::vector<double> gaps_ms;
  for (std::size_t i = 0; i < to_phone.size(); ++i) {
    const RtpPacket& p = to_phone[i];
    if (p.payload_type != kG722PayloadType || p.udp_length != kSrtpUdpLength || p.ssrc != kFirstSsrc) ++bad_form;
    if (p.marker) ++markers;
    if (p.dscp == kVoiceDscp && first_marked == to_phone.size()) first_marked = i;
    if (p.dscp != kVoiceDscp && first_marked < i) ++unmarked_late;
    if (i == 0) continue;
    const RtpPacket& q = to_phone[i - 1];
    if (p.seq != ((q.seq + 1) & 0xFFFF)) ++bad_seq;
    if (p.timestamp != q.timestamp + kFrameBytes) ++bad_ts;
    gaps_ms.push_back((p.time_s - q.time_s) * 1000.0);
  }
  EXPECT_EQ(bad_form, 0u);
  EXPECT_EQ(markers, 1u);
  EXPECT_EQ(bad_seq, 0u);
  EXPECT_EQ(bad_ts, 0u);
  EXPECT_LE(first_marked, kUnmarkedAllowed) << "DSCP of the first packet: " << to_phone.front().dscp;
  EXPECT_EQ(unmarked_late, 0u);

  // Paced at 10 ms: the median, and nearly every gap, near it.
  std::vector<double> sorted = gaps_ms;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  EXPECT_NEAR(sorted[sorted.size() / 2], kPeriodMs, kPeriodToleranceMs);
  const auto in_range =
      std::count_if(gaps_ms.begin(), gaps_ms.end(), [](double g) { return g >= kGapMinMs && g <= kGapMaxMs; });
  EXPECT_GE(static_cast<double>(in_range), kGapsInRangeShare * static_cast<double>(gaps_ms.size()))
      << in_range << " of " << gaps_ms.size() << " gaps in 5-15 ms";

  // The phone's packets are SRTP-sized G.722 as well.
  EXPECT_TRUE(std::all_of(to_pc.begin(), to_pc.end(), [](const RtpPacket& p) {
    return p.payload_type == kG722PayloadType && p.udp_length == kSrtpUdpLength;
  }));

  // The audio itself: each tone reached the other end at its frequency and level.
  EXPECT_TRUE(tone_arrived(m, m.path("speaker.wav"), kSpeakerHz));
  EXPECT_TRUE(tone_arrived(m, m.path("microphone.wav"), kMicrophoneHz));
}
