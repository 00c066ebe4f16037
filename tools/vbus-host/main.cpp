// vbus-host: the virtual USB bus driver and the PC's side of the bus, for tests and the demo.
// One thread: a poll loop over the stop signals, the node's two listeners and the one connection
// of each kind being served, woken at the absolute deadlines of the timed work (the enumeration's
// time-outs, the UC client's heartbeats and 10 ms audio periods). A second open waits in the
// listener's backlog until the first handle has closed.
#include <poll.h>  // ppoll (_GNU_SOURCE)
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bus_node.h"
#include "control_codes.h"
#include "data_exchange.h"
#include "event_log.h"
#include "options.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;    // EX_USAGE
constexpr int kExitStartup = 71;  // EX_OSERR
// Larger than any control message of the bus.
constexpr std::size_t kControlBufferSize = 64 * 1024;
// Larger than any record of the link (its buffers are 1,000,000 bytes).
constexpr std::size_t kDataBufferSize = 1024 * 1024;

// The loop runs as a host's USB stack does, ahead of ordinary programs (a host controller serves
// its schedule whatever the processors are busy with): the first-in first-out real-time policy
// at the priority of the device side's audio threads, not passed on to the programs it starts.
// Best effort: without the privilege it runs at normal priority.
constexpr int kRealtimePriority = 20;

constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPerSecond = 1000000000;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonic_ms() { return monotonic_ns() / kNsPerMs; }

// The wait until the millisecond `deadline` begins, to the nanosecond, so that the loop never
// wakes before a deadline and spins (nullopt: no deadline).
std::optional<timespec> wait_until(std::optional<uint64_t> deadline) {
  if (!deadline) return std::nullopt;
  const uint64_t due = *deadline * kNsPerMs;
  const uint64_t now = monotonic_ns();
  const uint64_t wait = due <= now ? 0 : due - now;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(wait / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(wait % kNsPerSecond);
  return ts;
}

enum Slot { kSignals, kControlListener, kDataListener, kControlConnection, kDataConnection, kSlotCount };

// One message; 0 when the peer has closed, -1 on error.
ssize_t receive(int fd, std::vector<uint8_t>& buffer) {
  ssize_t n;
  do {
    n = recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

void send_answer(int fd, const std::vector<uint8_t>& answer) {
  ssize_t n;
  do {
    n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

// Whether the loop now runs under the real-time policy.
bool enter_realtime() {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

int run(const vbus::Options& options) {
  vbus::EventLog events;
  if (!events.open(options.events_path)) {
    std::fprintf(stderr, "vbus-host: cannot open %s: %s\n", options.events_path.c_str(), std::strerror(errno));
    return kExitStartup;
  }
  const bool realtime = enter_realtime();
  events.write(vbus::Event("scheduling").text("policy", realtime ? "realtime" : "normal"));

  // The stop signals are taken by the loop, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "vbus-host: signalfd: %s\n", std::strerror(errno));
    return kExitStartup;
  }

  vbus::BusNode node;
  std::string error;
  if (!node.create(options, error)) {
    std::fprintf(stderr, "vbus-host: %s\n", error.c_str());
    close(signal_fd);
    return kExitStartup;
  }
  events.write(vbus::Event("node_created").text("instance", options.instance).text("path", node.path()));

  vbus::ControlServer control(options, events);
  vbus::DataExchange data(events, options, monotonic_ms);
  control.on_plugged = [&data](const vbus::PlugInRecord& r) { data.plugged(r); };
  control.on_unplugged = [&data](unsigned port) { data.unplugged(port); };

  std::vector<uint8_t> control_buffer(kControlBufferSize);
  std::vector<uint8_t> data_buffer(kDataBufferSize);
  int control_fd = -1;
  int data_fd = -1;
  bool stop = false;
  while (!stop) {
    pollfd fds[kSlotCount] = {
        {signal_fd, POLLIN, 0},
        {control_fd < 0 ? node.control_listener() : -1, POLLIN, 0},
        {data_fd < 0 ? node.data_listener() : -1, POLLIN, 0},
        {control_fd, POLLIN, 0},
        {data_fd, POLLIN, 0},
    };
    const auto timeout = wait_until(data.next_deadline());
    if (ppoll(fds, kSlotCount, timeout ? &*timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vbus-host: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[kSignals].revents != 0) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop = true;
    }
    if (fds[kControlListener].revents != 0) {
      control_fd = vbus::accept_connection(node.control_listener());
      if (control_fd >= 0) events.write(vbus::Event("control_connected"));
    }
    if (fds[kDataListener].revents != 0) {
      data_fd = vbus::accept_connection(node.data_listener());
      if (data_fd >= 0) data.connected(data_fd);
    }
    if (fds[kControlConnection].revents != 0) {
      const ssize_t n = receive(control_fd, control_buffer);
      if (n > 0) {
        send_answer(control_fd, control.serve(std::span(control_buffer.data(), static_cast<std::size_t>(n))));
      } else {
        close(control_fd);
        control_fd = -1;
        events.write(vbus::Event("control_disconnected"));
      }
    }
    if (fds[kDataConnection].revents != 0) {
      const ssize_t n = receive(data_fd, data_buffer);
      if (n > 0) {
        data.record(std::span(data_buffer.data(), static_cast<std::size_t>(n)));
      } else {
        close(data_fd);
        data_fd = -1;
        data.disconnected();
      }
    }
    data.tick();
  }
  data.stop();

  if (control_fd >= 0) close(control_fd);
  if (data_fd >= 0) close(data_fd);
  node.remove();
  close(signal_fd);
  events.write(vbus::Event("stopped"));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  vbus::Options options;
  std::string error;
  bool help = false;
  if (!vbus::parse_options(argc, argv, options, error, help)) {
    std::fprintf(stderr, "vbus-host: %s\n%s", error.c_str(), vbus::usage_text());
    return kExitUsage;
  }
  if (help) {
    std::fputs(vbus::usage_text(), stdout);
    return kExitOk;
  }
  if (!vbus::load_option_files(options, error)) {
    std::fprintf(stderr, "vbus-host: %s\n", error.c_str());
    return kExitUsage;
  }
  return run(options);
}
