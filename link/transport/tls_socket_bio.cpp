#include "link/transport/tls_socket_bio.h"

#include <cerrno>
#include <climits>

namespace zelto::link {

namespace {

struct BioState {
  platform::ControlSocket* socket;
  bool eof = false;  // the peer closed (or the socket was kicked): tells the library an end of file
  bool reads_wait = true;
  bool ran_dry = false;  // a read that does not wait found nothing
};

// No time at all: a readiness check, not a wait.
constexpr platform::Dword kNoWaitMs = 0;

BioState* state_of(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  int err = 0;
  const long n = state_of(bio)->socket->send_all(data, static_cast<std::size_t>(len), &err);
  if (n < 0 && would_block(err)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  if (out == nullptr || len <= 0) return 0;
  BioState* state = state_of(bio);
  // Every read of the link is made under its lock, so nobody takes the data between this check
  // and the receive: readable means the receive returns at once (data, end of file or error).
  if (!state->reads_wait && !state->socket->wait_readable(kNoWaitMs)) {
    state->ran_dry = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  int err = 0;
  const long n = state->socket->recv_some(out, static_cast<std::size_t>(len), &err);
  if (n == 0) state->eof = true;
  if (n < 0 && would_block(err)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) {
  std::size_t len = 0;
  while (text[len] != '\0' && len < INT_MAX) ++len;
  return bio_write(bio, text, static_cast<int>(len));
}

long bio_ctrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state_of(bio)->eof ? 1 : 0;
    case BIO_C_GET_FD: {
      const int fd = state_of(bio)->socket->native();
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

int bio_destroy(BIO* bio) {
  delete state_of(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

// Made once, kept for the life of the process.
BIO_METHOD* control_socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norvex control socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

void control_socket_bio_stop_waiting(BIO* bio) {
  if (bio != nullptr && state_of(bio) != nullptr) state_of(bio)->reads_wait = false;
}

bool control_socket_bio_ran_dry(BIO* bio) {
  if (bio == nullptr || state_of(bio) == nullptr) return false;
  const bool dry = state_of(bio)->ran_dry;
  state_of(bio)->ran_dry = false;
  return dry;
}

BIO* make_control_socket_bio(platform::ControlSocket& socket) {
  BIO_METHOD* method = control_socket_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new BioState{&socket});
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace zelto::link
