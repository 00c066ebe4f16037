/*
 * Test helpers for the phone's end of a control link. A socketpair's program end goes into the
 * pairing session, the phone's end is drained without blocking, and the drained bytes are cut at
 * each XML declaration.
 */
#include "tests/support/link_peer.h"

#include <sys/socket.h>

#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"

using namespace zelto::link;

namespace testing_support {

int attach_test_control_link() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pairing_session().ctl_socket.attach(pair[0]);
  pairing_session().choose_link(LINK_TCP);
  return pair[1];
}

std::string read_waiting(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Both end of stream (0) and "nothing waiting" (-1, EAGAIN) stop the loop.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::vector<std::string> split_xml_documents(const std::string& bytes) {
  std::vector<std::string> docs;
  const std::string decl = "<?xml";
  for (std::size_t at = bytes.find(decl); at != std::string::npos;) {
    // Searching from at + 1 skips the declaration just found, and bytes before the first one are
    // dropped. For example, "x<?xml a<?xml b" gives "<?xml a" and "<?xml b".
    const std::size_t next = bytes.find(decl, at + 1);
    docs.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return docs;
}

}  // namespace testing_support
