// The marking of the media socket against a session that closes the socket at the same moment:
// the marking must land on the media socket or fail, never on a socket that took over its
// descriptor number in between.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/log.h"
#include "media/media_streams.h"
#include "media/playback/qos.h"
#include "platform/net/udp_socket.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::media;

namespace {

constexpr auto kBound = std::chrono::seconds(10);
// How long the closing thread is given to get its close through while a marking is under way.
// Once the marking holds the socket the close cannot finish, so this runs out in full.
constexpr auto kCloseWindow = std::chrono::milliseconds(300);

// One IP_TOS setsockopt, once armed, stops on its way into the kernel: it says so and goes on
// only when the test lets it. Every other call goes straight through.
struct HeldMarking {
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> go;
};
HeldMarking* held = nullptr;

int tos_of(int fd) {
  int tos = -1;
  socklen_t len = sizeof tos;
  EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  return tos;
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) noexcept {
  using Real = int (*)(int, int, int, const void*, socklen_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
  if (HeldMarking* h = held; h != nullptr && level == IPPROTO_IP && name == IP_TOS && h->armed.exchange(false)) {
    h->entered.set_value();
    h->go.get_future().wait();
  }
  return real(fd, level, name, value, len);
}

namespace {

TEST(MediaSocketQosRace, ACloseDuringTheMarkingNeverMarksTheSocketThatTakesTheNumber) {
  MediaStreams media;
  const int media_fd = platform::udp_socket(nullptr);
  ASSERT_GE(media_fd, 0);
  media.media_socket.attach(media_fd);
  testing_support::LogCapture log(ZELTO_DBG_WRN);

  HeldMarking hold;
  held = &hold;
  hold.armed.store(true);
  std::future<void> entered = hold.entered.get_future();
  std::future<int> marking =
      std::async(std::launch::async, [&media] { return media_socket_qos(media, QOSTrafficTypeVoice); });
  ASSERT_EQ(entered.wait_for(kBound), std::future_status::ready) << "the marking reached the socket option";

  // The session ends meanwhile: it closes the media socket, and the next socket anyone opens gets
  // the lowest free number.
  std::promise<int> opened;
  std::future<int> bystander_fd = opened.get_future();
  std::thread session([&media, &opened] {
    media.media_socket.close();
    opened.set_value(platform::udp_socket(nullptr));
  });
  const bool closed_under_the_marking = bystander_fd.wait_for(kCloseWindow) == std::future_status::ready;
  hold.go.set_value();
  const int result = marking.get();
  session.join();
  held = nullptr;

  const int bystander = bystander_fd.get();
  ASSERT_GE(bystander, 0);
  EXPECT_FALSE(closed_under_the_marking) << "the close waits for the marking that holds the socket";
  EXPECT_EQ(tos_of(bystander), 0) << "the socket that took the number " << bystander << " is not marked";
  EXPECT_EQ(result, 1) << "the marking finished on the media socket before it closed";
  EXPECT_EQ(log.count("Set to traffic type 4"), 1);
  close(bystander);
}

}  // namespace
