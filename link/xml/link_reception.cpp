/*
 * Reads the control link in a loop on the session thread. Each read lands in a stack buffer
 * through zelto_link_recv and is fed to a DocumentSplitter, which hands every completed document
 * to dispatch_link_document. The keep-alive count returned for that read resets the phone's
 * keep-alive age once per byte. The throttles of the document lines belong to one call, so each
 * link starts with fresh ones.
 */
#include "link/xml/link_reception.h"

#include <memory>
#include <string_view>

#include "common/log.h"
#include "common/log_throttle.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/tls_link.h"
#include "link/xml/document_splitter.h"
#include "link/xml/xml_dispatch.h"

namespace zelto::link {

static_assert(kLinkRxBufferBytes >= static_cast<std::size_t>(kTlsReadBufferBytes));

namespace {

// One byte of the buffer is kept for the zero written after the bytes read: at most 1023 bytes go
// into the 1024-byte buffer.
constexpr std::size_t kLinkReadMax = kLinkRxBufferBytes - 1;

// The phone sends its keep-alive every few seconds; a flood of such bytes is outside input like
// any other, and its debug line is throttled.
void note_keepalive(std::atomic<int32_t>& phone_keepalive_age, ThrottledLine& keepalive_log) {
  // Several keep-alive bytes in one read reset the age several times and offer the log line to the
  // throttle each time.
  phone_keepalive_age.store(0);
  if (keepalive_log.admit(ZELTO_DBG_DBG)) {
    log_msg(ZELTO_DBG_DBG, "Keepalive pkt received from IPP%s\n", keepalive_log.note());
  }
}

}  // namespace

int zelto_link_recv(PairingSession& pairing, char* buf, int* err) {
  int error = 0;
  const int n = pairing.control_link().receive(buf, kLinkReadMax, &error);
  // The zero is written only when n >= 0, so a failed read leaves the buffer as it was.
  if (n >= 0) buf[n] = '\0';
  if (err != nullptr) *err = error;
  return n;
}

void run_control_link_reception(const LinkContext& ctx, std::atomic<int32_t>& phone_keepalive_age) {
  PairingSession& pairing = ctx.pairing;
  char buf[kLinkRxBufferBytes] = {};
  DocumentSplitter splitter;
  // Each link starts with fresh throttles for the lines of its documents.
  const auto line_gates = std::make_unique<DispatchLineGates>();
  const auto dispatch = [&ctx, &line_gates](std::string_view document) {
    dispatch_link_document(ctx, document, *line_gates);
  };
  ThrottledLine keepalive_log;
  // The flag is tested only at the top of the loop, so setting it stops reception once the current
  // read returns.
  while (pairing.link_down.load() == 0) {
    int error = 0;
    const int n = zelto_link_recv(pairing, buf, &error);
    if (n == 0) {
      log_msg(ZELTO_DBG_WRN, "Socket closed gracefully\n");
      break;
    }
    if (n < 0) {
      log_err(kLinkRxLogFunction, __LINE__, "Socket recv error %d\n", error);
      break;
    }
    // Only the n bytes read are fed; the terminating zero stays out of the splitter.
    const int keepalives = splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), dispatch);
    for (int i = 0; i < keepalives; ++i) note_keepalive(phone_keepalive_age, keepalive_log);
  }
  // Every exit path, whether a close, a failure or the flag itself, ends here, so link_down is 1
  // on return.
  pairing.link_down.store(1);
}

}  // namespace zelto::link
