// The phone's bytes on a plain TCP control link, through the session's reception (reads, the
// splitter, the dispatch) with the log captured. The input is cut into the phone's writes at each
// 0xFF byte (one write is one read here: the link is a sequenced-packet pair). A 0xFE byte and
// the two bytes after it stand for the phone's SRTP key element, cut into three writes at the
// offsets those two bytes give. Whatever surrounds the key and however it is cut, no part of the
// key may reach the log.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/shell_events.h"
#include "fuzz/fuzz_support.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/link_context.h"
#include "link/xml/link_reception.h"
#include "media/media_streams.h"
#include "softdev/soft_device.h"

using namespace zelto::link;

namespace {

namespace key_input = fuzz_support::key_input;

// Bytes of one read at most (the reception's buffer less its terminating zero).
constexpr std::size_t kReadMax = kLinkRxBufferBytes - 1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_private_machine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::CapturedLog log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (key_input::spells_the_key(input)) return 0;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  pairing_session().ctl_socket.attach(pair[0]);
  pairing_session().choose_link(LINK_TCP);
  const int phone = pair[1];
  fcntl(phone, F_SETFL, O_NONBLOCK);
  for (const std::string& w : key_input::writes_of(input)) {
    // An empty write would read as the phone closing; a write beyond one read is cut.
    if (w.empty()) continue;
    if (send(phone, w.data(), std::min(w.size(), kReadMax), MSG_NOSIGNAL) < 0) break;
  }
  shutdown(phone, SHUT_WR);

  pairing_session().link_down.store(0);
  // The fuzz program's own objects, as a session would be handed them.
  std::atomic<int32_t> phone_keepalive_age{0};
  run_control_link_reception(
      LinkContext{zelto::common::Run{zelto::common::program(), zelto::common::settings()}, pairing_session(),
                  zelto::softdev::soft_device(), zelto::media::media_streams(), zelto::common::shell_events()},
      phone_keepalive_age);
  fuzz_support::drain(phone);
  pairing_session().ctl_socket.close();
  close(phone);
  pairing_session().choose_link(LINK_NONE);

  const std::string logged = log.take();
  if (key_input::leaks_the_key(logged)) key_input::report_leak(logged);
  return 0;
}
