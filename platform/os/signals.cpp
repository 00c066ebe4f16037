#include "platform/os/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os/win_types.h"

namespace platform {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGABRT};
constexpr uint64_t kStopToken = 1;
constexpr char kThreadName[] = "signals";

// The descriptors close with their last user: the stopper after joining, or the thread itself
// when it was stopped from its own handler and left to end detached.
struct Descriptors {
  int signal_fd = -1;
  int stop_fd = -1;
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    if (signal_fd >= 0) ::close(signal_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

struct SignalThread {
  std::shared_ptr<Descriptors> fds;
  std::thread thread;
};

std::mutex control_lock;
// Heap-held so that a process that exits without stopping the thread does not destroy a
// joinable std::thread (which would terminate it).
SignalThread* running = nullptr;

// Signals before the stop request: a termination signal that arrived is never dropped because
// the program was already tearing down.
void run(const std::shared_ptr<Descriptors>& fds, const std::function<void(int)>& handler) {
  pthread_setname_np(pthread_self(), kThreadName);
  pollfd polled[] = {{fds->signal_fd, POLLIN, 0}, {fds->stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(fds->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        try {
          handler(static_cast<int>(info.ssi_signo));
        } catch (...) {
          // A failing handler must not end the only receiver of termination signals.
        }
      }
    }
    if (polled[1].revents & POLLIN) return;
    if ((polled[0].revents | polled[1].revents) & (POLLERR | POLLNVAL)) return;
  }
}

}  // namespace

bool start_signal_thread(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> guard(control_lock);
  if (running != nullptr) {
    set_last_error(kErrorAlreadyExists);
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kTerminationSignals) sigaddset(&set, signo);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::signal(SIGPIPE, SIG_IGN);

  auto t = std::make_unique<SignalThread>();
  auto fds = std::make_shared<Descriptors>();
  fds->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  fds->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Dword error = kErrorSuccess;
  if (fds->signal_fd < 0 || fds->stop_fd < 0) {
    error = error_from_errno(errno);
  } else {
    try {
      t->fds = fds;
      t->thread = std::thread(run, fds, std::move(handler));
    } catch (const std::system_error& e) {
      error = error_from_errno(e.code().value());
    }
  }
  if (error != kErrorSuccess) {
    // Without a receiver, blocked termination signals would be lost: give them back.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    set_last_error(error);
    return false;
  }
  running = t.release();
  return true;
}

// The signals stay blocked: a process that stops its signal thread is ending, and a termination
// signal arriving now must not cut its teardown short.
void stop_signal_thread() {
  // Taken out under the lock and joined outside it, so that a handler that itself stops the
  // thread cannot deadlock against a stopper waiting for that handler.
  std::unique_ptr<SignalThread> t;
  {
    std::lock_guard<std::mutex> guard(control_lock);
    t.reset(running);
    running = nullptr;
  }
  if (!t) return;
  ssize_t n;
  do {
    n = ::write(t->fds->stop_fd, &kStopToken, sizeof kStopToken);
  } while (n < 0 && errno == EINTR);
  if (t->thread.get_id() == std::this_thread::get_id()) {
    t->thread.detach();
  } else {
    t->thread.join();
  }
}

}  // namespace platform
