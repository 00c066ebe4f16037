#include "service/service_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/os/readable_fd.h"
#include "platform/os/service_control.h"
#include "platform/os/user_groups.h"
#include "service/service_namespace.h"
#include "service/service_settings.h"

namespace service {

namespace {

// The machine runtime folder, when the service makes it itself (a moved machine root); the
// system's comes from tmpfiles.d with the same mode.
constexpr unsigned kRuntimeFolderMode = 0755;

uint64_t now_ms() { return platform::tick_ms(); }

}  // namespace

std::optional<gid_t> service_users_group() {
  const std::string group = users_group_name();
  std::optional<gid_t> gid = platform::group_id_by_name(group);
  if (!gid) {
    log_msg(ZELTO_DBG_WRN, "No group \"%s\": only root and the service's own user reach the service\n", group.c_str());
  }
  return gid;
}

ServiceWorker::~ServiceWorker() { release(); }

bool ServiceWorker::Initialize() {
  const std::string folder = platform::paths::runtime_dir();
  int err = platform::paths::make_dirs(folder, kRuntimeFolderMode);
  if (err == 0) err = platform::check_own_folder(folder);
  if (err != 0) {
    initialize_error_ = platform::error_from_errno(err);
    initialize_failure_ = "cannot use the runtime folder " + folder + ": " + std::strerror(err) +
                          " (it must be the service user's own, written by no one else)";
    LOG_ERR("The runtime folder %s must be a folder of the service's own user that no one else may write to (%d)\n",
            folder.c_str(), static_cast<int>(initialize_error_));
    return false;
  }
  access_ = platform::own_access(service_users_group());
  return make_listener();
}

bool ServiceWorker::make_listener() {
  platform::LocalListenerSetup setup;
  setup.path = service_socket_path();
  setup.lock_path = service_socket_lock_path();
  if (access_.group) setup.group = *access_.group;
  setup.mode = kServiceSocketMode;
  setup.backlog = kListenBacklog;
  platform::ListenFailure failure;
  listener_ = platform::LocalListener::create(setup, &failure);
  if (listener_) return true;
  initialize_error_ = platform::error_from_errno(failure.err);
  const int code = static_cast<int>(initialize_error_);
  const std::string why = std::strerror(failure.err);
  initialize_failure_ = failure.step == platform::ListenStep::kLock
                            ? "cannot take the lock " + setup.lock_path + ": " +
                                  (failure.err == EWOULDBLOCK ? std::string("another instance holds it") : why)
                            : "cannot make the socket " + setup.path + ": " + why;
  switch (failure.step) {
    case platform::ListenStep::kLock:
      if (failure.err == EWOULDBLOCK) {
        initialize_error_ = platform::kErrorServiceAlreadyRunning;
        LOG_ERR("Another instance of the service holds %s: this one does not start\n", setup.lock_path.c_str());
      } else {
        LOG_ERR("Unable to take the lock %s: %d\n", setup.lock_path.c_str(), code);
      }
      break;
    case platform::ListenStep::kStale:
      LOG_ERR("%s is there and is not a socket; it is left alone and the service does not start\n", setup.path.c_str());
      LOG_ERR("Error occured while creating file mapping object :%d\n", code);
      break;
    case platform::ListenStep::kSocket:
      // As the events of the shared objects were: a failure without a line of its own.
      break;
    case platform::ListenStep::kBind:
      LOG_ERR("Error occured while creating file mapping object :%d\n", code);
      break;
    case platform::ListenStep::kListen:
      LOG_ERR("Error occured while mapping view of the file :%d\n", code);
      break;
  }
  return false;
}

void ServiceWorker::release() {
  for (Caller& c : callers_) platform::close_local(c.fd);
  callers_.clear();
  listener_.reset();
}

bool ServiceWorker::stop_requested() const { return stop_ && platform::wait_one(*stop_, 0) == platform::kWaitObject0; }

void ServiceWorker::wake_for_stop() {
  if (stop_) stop_->set();
}

int ServiceWorker::ServiceWorkerThread() {
  if (!Initialize()) {
    release();
    LOG_ERR("Initialization of the process was not successful\n");
    return 1;
  }
  log_msg(ZELTO_DBG_WRN, "Initialization of the process was successful\n");

  bool wait_begins = true;
  for (;;) {
    if (wait_begins) {
      log_msg(ZELTO_DBG_WRN, "Waiting for Write Event ...\n");
      wait_begins = false;
    }
    if (wait_for_callers(true) == platform::kWaitFailed) platform::sleep_ms(kWriteEventWaitMs);
    if (stop_requested()) {
      answer_callers_at_stop();
      log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceWorkerThread: Exit\n");
      release();
      return 0;
    }
    if (serve_callers(true)) wait_begins = true;
  }
}

platform::Dword ServiceWorker::wait_for_callers(bool accepting) {
  std::vector<platform::ReadableFd> readable;
  readable.reserve(callers_.size() + 1);
  if (accepting && now_ms() >= accept_paused_until_ms_) readable.emplace_back(listener_->fd());
  for (const Caller& c : callers_) readable.emplace_back(c.fd);
  std::vector<platform::Waitable*> objects;
  objects.reserve(readable.size());
  for (platform::ReadableFd& r : readable) objects.push_back(&r);
  // Once the stop is seen, only the callers' bytes are waited for.
  if (stop_ && accepting) objects.push_back(stop_.get());

  platform::Dword timeout = accepting ? kWriteEventWaitMs : kCallerBoundMs;
  const uint64_t now = now_ms();
  for (const Caller& c : callers_) {
    timeout =
        std::min<platform::Dword>(timeout, c.deadline_ms > now ? static_cast<platform::Dword>(c.deadline_ms - now) : 0);
  }
  if (objects.empty()) return platform::kWaitFailed;
  return platform::wait_any(objects, timeout);
}

void ServiceWorker::accept_pending() {
  if (now_ms() < accept_paused_until_ms_) return;
  for (std::size_t taken = 0; taken < kMaxCallers; ++taken) {
    // When the callers are many, the oldest one still short of its request makes way for a new
    // one; callers whose request is complete are never pushed out, and when all are, nothing more
    // is taken for now.
    const bool full = callers_.size() >= kMaxCallers;
    auto oldest = callers_.end();
    if (full) {
      oldest = std::find_if(callers_.begin(), callers_.end(), [](const Caller& c) { return !c.complete(); });
      if (oldest == callers_.end()) return;
    }
    int err = 0;
    const int fd = listener_->accept_now(&err);
    if (fd < 0) {
      // No descriptor to be had (or another failure that leaves the connection queued): the socket
      // stays readable, so it is left out of the waits for a turn rather than looked at in a spin.
      if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED) {
        accept_paused_until_ms_ = now_ms() + kWriteEventWaitMs;
        if (accept_line_.admit(ZELTO_DBG_WRN)) {
          log_msg(ZELTO_DBG_WRN, "No caller could be taken (%d)%s\n", err, accept_line_.note());
        }
      }
      return;
    }
    platform::PeerCredentials peer;
    if (platform::peer_credentials(fd, &peer) != 0 || !platform::peer_allowed(peer, access_)) {
      if (refused_line_.admit(ZELTO_DBG_WRN)) {
        log_msg(ZELTO_DBG_WRN, "Caller refused: pid %d uid %u gid %u is not in the users' group%s\n",
                static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid),
                refused_line_.note());
      }
      platform::close_local(fd);
      continue;
    }
    if (full) {
      if (pushed_out_line_.admit(ZELTO_DBG_WRN)) {
        log_msg(ZELTO_DBG_WRN, "Too many callers at once: the oldest incomplete one is closed%s\n",
                pushed_out_line_.note());
      }
      platform::close_local(oldest->fd);
      callers_.erase(oldest);
    }
    Caller caller;
    caller.fd = fd;
    caller.deadline_ms = now_ms() + kCallerBoundMs;
    // Its request is usually there already: taken now, it is complete and can no longer be pushed
    // out by the connections after it.
    if (read_request(caller)) callers_.push_back(caller);
  }
}

bool ServiceWorker::read_request(Caller& caller) {
  while (!caller.complete()) {
    int err = 0;
    const long n =
        platform::recv_available(caller.fd, caller.request + caller.got, kServiceRateRecordBytes - caller.got, &err);
    if (n > 0) {
      caller.got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
    // Closed (or failed) before the request was whole: nothing to answer.
    if (caller.got > 0 && incomplete_line_.admit(ZELTO_DBG_WRN)) {
      log_msg(ZELTO_DBG_WRN, "A caller closed after %d of %d bytes of its request%s\n", static_cast<int>(caller.got),
              static_cast<int>(kServiceRateRecordBytes), incomplete_line_.note());
    }
    platform::close_local(caller.fd);
    return false;
  }
  return true;
}

bool ServiceWorker::serve_callers(bool accepting) {
  if (accepting) accept_pending();
  bool answered = false;
  // In the order they came; a request answered here may take seconds, so the bounds of the others
  // are looked at only after their bytes were read once more.
  for (std::size_t i = 0; i < callers_.size();) {
    Caller& c = callers_[i];
    if (!read_request(c)) {
      callers_.erase(callers_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (c.complete()) {
      Caller taken = c;
      callers_.erase(callers_.begin() + static_cast<std::ptrdiff_t>(i));
      answer(taken);
      answered = true;
      continue;
    }
    if (now_ms() >= c.deadline_ms) {
      drop(c);
      callers_.erase(callers_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return answered;
}

void ServiceWorker::drop(Caller& caller) {
  if (incomplete_line_.admit(ZELTO_DBG_WRN)) {
    log_msg(ZELTO_DBG_WRN, "A caller sent %d of %d bytes of its request within %d ms: closed%s\n",
            static_cast<int>(caller.got), static_cast<int>(kServiceRateRecordBytes), static_cast<int>(kCallerBoundMs),
            incomplete_line_.note());
  }
  platform::close_local(caller.fd);
}

void ServiceWorker::answer(Caller& caller) {
  const ServiceRateRecord request = decode_service_rate_record(caller.request);
  log_msg(ZELTO_DBG_DBG, "Recv: device= %d  Dir= %d  Freq= %d\n", static_cast<int>(request.device),
          static_cast<int>(request.dir), static_cast<int>(request.freq));
  ServiceRateRecord reply{};
  changer_.process_rcv_data(request, &reply);
  log_msg(ZELTO_DBG_DBG, "TX: ACK= %d  Device= %d  Freq= %d\n", static_cast<int>(reply.ack),
          static_cast<int>(reply.device), static_cast<int>(reply.freq));
  uint8_t bytes[kServiceRateRecordBytes];
  encode_service_rate_record(reply, bytes);
  log_msg(ZELTO_DBG_WRN, "Setting the Read Event...\n");
  if (int err = platform::send_within(caller.fd, bytes, sizeof bytes, kCallerBoundMs)) {
    if (reply_line_.admit(ZELTO_DBG_WRN)) {
      log_msg(ZELTO_DBG_WRN, "The reply did not reach its caller (%d)%s\n", err, reply_line_.note());
    }
  }
  platform::close_local(caller.fd);
}

void ServiceWorker::answer_callers_at_stop() {
  // What had come by the stop: the connections queued then and the callers taken before.
  accept_pending();
  serve_callers(false);
  while (!callers_.empty()) {
    wait_for_callers(false);
    serve_callers(false);
  }
}

}  // namespace service
