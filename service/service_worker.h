#pragma once
// The service's worker thread: it makes the request socket, then answers one request at a time
// until the stop event is set. Each caller's connection carries one 12-byte request and gets its
// reply on the same connection. Between requests the worker waits in turns of 500 ms for new
// connections, for the bytes of the callers it has taken, and for the stop event, all in one
// wait; the idle line is written when a wait begins, not at every turn.
//
// Callers are read side by side, each within its own bound: a caller that sends nothing, too
// little or garbage costs the others nothing but its turn in the order, and is closed when its
// bound has passed. Only root, the service's own user and the members of the app users' group are
// served; others are closed at once with a line that a flood of them cannot multiply. A stop takes
// effect when the worker waits, or after the request in hand; the requests that had come by then
// are answered first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/log_throttle.h"
#include "common/service_rate_record.h"
#include "platform/net/local_socket.h"
#include "platform/os/event.h"
#include "service/format_changer.h"

namespace service {

// One turn of the wait for requests.
constexpr platform::Dword kWriteEventWaitMs = 500;
// Every read and write on a caller's connection.
constexpr platform::Dword kCallerBoundMs = 1000;
// Callers read side by side; more connections than this push out the oldest caller whose request
// is still incomplete.
constexpr std::size_t kMaxCallers = 32;
// Connections the system queues for the worker between its looks.
constexpr int kListenBacklog = 64;

class ServiceWorker {
 public:
  // `stop`: the service's stop event, which the worker ends on.
  explicit ServiceWorker(platform::Event stop) : stop_(std::move(stop)) {}
  ~ServiceWorker();
  ServiceWorker(const ServiceWorker&) = delete;
  ServiceWorker& operator=(const ServiceWorker&) = delete;

  // True when the socket is bound and listens in a runtime folder that is the service's own.
  bool Initialize();
  // 0 after a stop, 1 when Initialize failed.
  int ServiceWorkerThread();
  // Sets the stop event, which the worker's wait watches. Any thread; before, during or after the
  // worker's run.
  void wake_for_stop();
  // The system error that made Initialize fail (kErrorSuccess when it has not failed); only after
  // ServiceWorkerThread has returned.
  platform::Dword initialize_error() const { return initialize_error_; }
  // What failed to be made or taken, with the system's words for why; "" while nothing failed.
  const std::string& initialize_failure() const { return initialize_failure_; }

 private:
  struct Caller {
    int fd = -1;
    uint8_t request[kServiceRateRecordBytes] = {};
    std::size_t got = 0;
    uint64_t deadline_ms = 0;
    bool complete() const { return got == kServiceRateRecordBytes; }
  };

  bool make_listener();
  // One wait for callers: new connections (when `accepting`), bytes of the callers taken, the stop.
  platform::Dword wait_for_callers(bool accepting);
  // Takes the pending connections, reads what the callers sent, answers every complete request
  // and closes the callers whose bound has passed. True when a request was answered.
  bool serve_callers(bool accepting);
  void accept_pending();
  // False when the caller is done with (closed).
  bool read_request(Caller& caller);
  void answer(Caller& caller);
  void drop(Caller& caller);
  // Answers the requests that had come when the stop was seen; bounded by the callers' bounds.
  void answer_callers_at_stop();
  void release();
  bool stop_requested() const;

  const platform::Event stop_;
  std::unique_ptr<platform::LocalListener> listener_;
  platform::PeerAccess access_;
  std::vector<Caller> callers_;
  // Until then new connections are not taken (taking one failed for want of a descriptor).
  uint64_t accept_paused_until_ms_ = 0;
  platform::Dword initialize_error_ = 0;
  std::string initialize_failure_;
  FormatChanger changer_;
  // Lines about callers: under their control, so each has a throttle.
  zelto::common::ThrottledLine refused_line_;
  zelto::common::ThrottledLine incomplete_line_;
  zelto::common::ThrottledLine pushed_out_line_;
  zelto::common::ThrottledLine reply_line_;
  zelto::common::ThrottledLine accept_line_;
};

// The group the socket belongs to (the app users' group), when the machine has it.
std::optional<gid_t> service_users_group();

}  // namespace service
