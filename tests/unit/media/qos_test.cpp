// Marking of the media socket: the DSCP the kernel puts on its packets, per traffic type.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "common/log.h"
#include "media/media_streams.h"
#include "media/playback/qos.h"
#include "platform/net/udp_socket.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::media;

namespace {

using testing_support::LogCapture;

// Each test gets its own MediaStreams with a fresh UDP socket attached as the media socket, so
// marks never carry over between tests.
class MediaSocketQos : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs, so no test body runs against an
    // unattached socket.
    const int fd = platform::udp_socket(nullptr);
    ASSERT_GE(fd, 0);
    media_.media_socket.attach(fd);
  }

  // Reads IP_TOS back from the kernel; the DSCP is the upper six bits and ECN the lower two. The
  // result stays -1 if getsockopt fails.
  int tos_of_socket() {
    int tos = -1;
    socklen_t len = sizeof tos;
    EXPECT_EQ(getsockopt(media_.media_socket.native(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
    return tos;
  }

  MediaStreams media_;
};

// Worked example: Voice wants DSCP 0x38, so the kernel holds TOS 0xE0, and 0xE0 >> 2 gives 0x38
// back.
TEST_F(MediaSocketQos, EachTrafficTypeGetsItsDscp) {
  struct Case {
    int type;
    int dscp;
  };
  // Marked in an order that changes the value at every step, so a stale mark shows.
  const Case cases[] = {{QOSTrafficTypeVoice, 0x38},      {QOSTrafficTypeBestEffort, 0x00},
                        {QOSTrafficTypeAudioVideo, 0x28}, {QOSTrafficTypeBackground, 0x08},
                        {QOSTrafficTypeControl, 0x38},    {QOSTrafficTypeExcellentEffort, 0x28}};
  // Only warning-level lines are captured; each successful marking must log its "Set to traffic
  // type N" line exactly once.
  LogCapture log(ZELTO_DBG_WRN);
  for (const Case& c : cases) {
    EXPECT_EQ(media_socket_qos(media_, c.type), 1) << c.type;
    EXPECT_EQ(tos_of_socket() >> 2, c.dscp) << c.type;
    EXPECT_EQ(tos_of_socket() & 0x03, 0) << "ECN bits untouched";
    EXPECT_EQ(log.count("Set to traffic type " + std::to_string(c.type)), 1);
  }
}

// Voice is marked first so 0x38 is the mark every failing call below must leave in place.
TEST_F(MediaSocketQos, UnknownTypeOrNoSocketFailsAndLeavesTheMark) {
  ASSERT_EQ(media_socket_qos(media_, QOSTrafficTypeVoice), 1);
  LogCapture log(ZELTO_DBG_WRN);
  for (int type : {-1, 6, 1000}) {
    EXPECT_EQ(media_socket_qos(media_, type), -1) << type;
    EXPECT_EQ(tos_of_socket() >> 2, 0x38) << type;
  }
  EXPECT_EQ(log.count("QOSAddSocketToFlow failed. Error: 87"), 3);
  media_.media_socket.close();
  EXPECT_EQ(media_socket_qos(media_, QOSTrafficTypeVoice), -1);
  EXPECT_EQ(log.count("QOSAddSocketToFlow failed. Error: 6"), 1) << "a closed socket is an invalid handle";
  // Three rejected types plus the closed socket make four failure lines, and no success line at
  // all.
  EXPECT_EQ(log.count("QOSAddSocketToFlow failed. Error:"), 4);
  EXPECT_EQ(log.count("Set to traffic type"), 0);
}

}  // namespace
