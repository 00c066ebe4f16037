// An independent SRTP receiver: ffmpeg takes the transmit side's stream, checks every packet's
// tag with the PC's key and decodes the G.722 payloads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/base64.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/media/srtp_test_support.h"

using namespace zelto::common;
using namespace zelto::media;

namespace {

using namespace srtp_test;
using testing_support::ChildProcess;
using testing_support::TempDir;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFramesWanted = 20;
constexpr int kPcmBytesPerFrame = 320;  // 10 ms of 16-bit mono at 16 kHz
constexpr int kMaxPacketsSent = 1500;
constexpr const char* kTagRefused = "HMAC mismatch";  // ffmpeg's warning for a bad tag
constexpr auto kPacketGap = std::chrono::milliseconds(5);

// A UDP port whose successor is free as well (ffmpeg also opens the RTCP port); 0 when none.
uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(a);
      continue;
    }
    const uint16_t port = ntohs(addr.sin_port);
    const int b = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_port = htons(static_cast<uint16_t>(port + 1));
    const bool pair_free = port % 2 == 0 && bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(a);
    close(b);
    if (pair_free) return port;
  }
  return 0;
}

TEST_F(SrtpSides, FfmpegAuthenticatesAndDecodesTheStream) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  char key_text[base64_encoded_length(kSrtpKeyOctets) + 1];
  ASSERT_EQ(base64_encode_bytes(pc_key_.data(), pc_key_.size(), key_text, sizeof key_text), 0);

  // ffmpeg reads SRTP by a session description with the key in its crypto attribute (RFC 4568).
  TempDir dir;
  const std::string sdp = dir / "stream.sdp";
  testing_support::write_file(sdp,
                              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=norvex\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio " +
                                  std::to_string(port) +
                                  " RTP/SAVP 9\r\na=rtpmap:9 G722/8000\r\n"
                                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                  std::string(key_text) + "\r\n");
  const std::string pcm = dir / "received.s16";
  const std::string log = dir / "ffmpeg.log";
  ChildProcess ffmpeg(
      {kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "warning", "-protocol_whitelist", "file,udp,rtp,srtp", "-i",
       sdp, "-frames:a", std::to_string(kFramesWanted), "-f", "s16le", "-y", pcm},
      {}, log);

  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // First packets with a broken tag, until ffmpeg reports one: it listens and checks the tags.
  // Then the real stream, until ffmpeg has decoded what it was asked for.
  bool tampering = true;
  int sent = 0;
  while (ffmpeg.running() && sent < kMaxPacketsSent) {
    Packet p{};
    make_packet(p, static_cast<uint8_t>(sent));
    const int len = rtp_to_srtp(media_streams(), p.data(), static_cast<int>(kRtpHeaderBytes) + kG722FrameBytes);
    ASSERT_GT(len, 0);
    if (tampering) p[static_cast<std::size_t>(len - 1)] ^= 0x01;
    ASSERT_EQ(sendto(out, p.data(), static_cast<std::size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              len);
    ++sent;
    std::this_thread::sleep_for(kPacketGap);
    if (tampering) tampering = testing_support::read_file(log).find(kTagRefused) == std::string::npos;
  }
  EXPECT_FALSE(tampering) << "ffmpeg never refused a broken tag";
  close(out);
  ASSERT_EQ(ffmpeg.wait(std::chrono::seconds(10)), 0) << testing_support::read_file(log);
  EXPECT_EQ(testing_support::read_file(pcm).size(), static_cast<std::size_t>(kFramesWanted * kPcmBytesPerFrame));
}

}  // namespace
