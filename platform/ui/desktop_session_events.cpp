#include "platform/ui/desktop_session_events.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/os_event_numbers.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control_state.h"

namespace platform::ui {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kInhibitWhat = "sleep:shutdown";
constexpr const char* kInhibitWho = "Norvex";
constexpr const char* kInhibitWhy = "The phone's link is closed before the machine sleeps or stops";
constexpr const char* kInhibitMode = "delay";

constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kNsPerUs = 1000;

// Posted to the watcher's own window behind an event's messages: when it arrives, the event
// window's procedure has handled them all, and the inhibitor can go.
constexpr uint32_t kReleaseInhibitor = kWmUser;

class SessionEvents;
// The one watcher, for its window's procedure.
std::atomic<SessionEvents*> the_events{nullptr};

class SessionEvents {
 public:
  // On the watching thread; returns when the bus fails or the thread is asked to stop, having let
  // the inhibitor go and closed the connection.
  void run(sd_bus* bus) {
    bus_ = bus;
    window_ = create_window("NorvexSessionEvents", "session events", &SessionEvents::window_proc);
    sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManager, "PrepareForSleep", on_sleep, this);
    sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManager, "PrepareForShutdown", on_shutdown, this);
    sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManager, "SessionRemoved", on_session_removed, this);
    if (!session_path_.empty()) {
      sd_bus_match_signal(bus, nullptr, kLogind, session_path_.c_str(), kSession, "Lock", on_lock, this);
      sd_bus_match_signal(bus, nullptr, kLogind, session_path_.c_str(), kSession, "Unlock", on_unlock, this);
    }
    // Only once every signal is matched: whoever sees the inhibitor may count on being heard, and a
    // signal sent in between would otherwise be lost.
    take_inhibitor();
    trace("session_events", {{"session", session_path_}});
    const Event& stop = this_worker_stop_event();
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      if (!wait_bus_or_stop(bus, *stop)) break;
    }
    release_fd(inhibitor_.exchange(-1));
    bus_ = nullptr;
    sd_bus_flush_close_unref(bus);
    trace("session_events_ended", {});
  }

  bool find_session(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* id = std::getenv("XDG_SESSION_ID");
    const int r = id != nullptr && *id != '\0'
                      ? sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetSession", &error, &reply, "s", id)
                      : sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                                           static_cast<uint32_t>(getpid()));
    const char* path = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "o", &path) >= 0) session_path_ = path;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return !session_path_.empty();
  }

 private:
  // What sd_bus_wait does, with the thread's stop event in the same poll. False when the thread is
  // asked to stop or the bus fails.
  static bool wait_bus_or_stop(sd_bus* bus, EventObject& stop) {
    const int fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    uint64_t until_us = UINT64_MAX;
    if (fd < 0 || events < 0 || sd_bus_get_timeout(bus, &until_us) < 0) return false;
    int timeout_ms = -1;
    if (until_us != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us =
          static_cast<uint64_t>(now.tv_sec) * kUsPerSecond + static_cast<uint64_t>(now.tv_nsec) / kNsPerUs;
      timeout_ms = until_us <= now_us ? 0 : static_cast<int>((until_us - now_us + kUsPerMs - 1) / kUsPerMs);
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {stop.wait_fd(), POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return false;
    return (fds[1].revents & POLLIN) == 0;
  }

  void take_inhibitor() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "Inhibit", &error, &reply, "ssss", kInhibitWhat,
                           kInhibitWho, kInhibitWhy, kInhibitMode) >= 0 &&
        sd_bus_message_read(reply, "h", &fd) >= 0) {
      // The descriptor belongs to the reply.
      const int held = dup(fd);
      if (held >= 0) release_fd(inhibitor_.exchange(held));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }

  static void release_fd(int fd) {
    if (fd >= 0) close(fd);
  }

  // Dropped while the program has no event window, as the control channel's events are.
  void post(uint32_t message, uintptr_t wparam) {
    const Hwnd target = control::state().event_window();
    if (target != 0) post_message(target, message, wparam, 0);
  }
  void release_after_handling() { post_message(window_, kReleaseInhibitor, 0, 0); }

  static intptr_t window_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (message == kReleaseInhibitor) {
      release_fd(the_events.load()->inhibitor_.exchange(-1));
      trace("session_inhibitor_released", {});
      return 0;
    }
    return def_window_proc(hwnd, message, wparam, lparam);
  }

  static int read_flag(sd_bus_message* m) {
    int flag = 0;
    return sd_bus_message_read(m, "b", &flag) < 0 ? -1 : flag;
  }

  static int on_sleep(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* events = static_cast<SessionEvents*>(data);
    const int starting = read_flag(m);
    if (starting == 1) {
      events->post(kWmPowerBroadcast, kPbtApmSuspend);
      events->release_after_handling();
    } else if (starting == 0) {
      events->post(kWmPowerBroadcast, kPbtApmResumeAutomatic);
      events->take_inhibitor();
    }
    return 0;
  }

  void end_session() {
    post(kWmQueryEndSession, 0);
    post(kWmEndSession, kEndSessionEnding);
  }

  static int on_shutdown(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* events = static_cast<SessionEvents*>(data);
    const int starting = read_flag(m);
    if (starting == 1) {
      events->end_session();
      events->release_after_handling();
    } else if (starting == 0) {
      events->take_inhibitor();  // a shutdown called off
    }
    return 0;
  }

  static int on_session_removed(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* events = static_cast<SessionEvents*>(data);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0 && path != nullptr && events->session_path_ == path) {
      events->end_session();
    }
    return 0;
  }

  static int on_lock(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<SessionEvents*>(data)->post(kWmWtsSessionChange, kWtsSessionLock);
    return 0;
  }

  static int on_unlock(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<SessionEvents*>(data)->post(kWmWtsSessionChange, kWtsSessionUnlock);
    return 0;
  }

  sd_bus* bus_ = nullptr;
  Hwnd window_ = 0;
  std::string session_path_;
  std::atomic<int> inhibitor_{-1};
};

}  // namespace

namespace {

std::mutex watcher_lock;
// Never destroyed, as the watcher's object: a program that ends without stopping the thread must
// not have its handle taken from under it while static objects go.
WorkerHandle& watcher = *new WorkerHandle;  // guarded by watcher_lock

}  // namespace

void start_session_events() {
  static std::once_flag once;
  std::call_once(once, [] {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
      trace("session_events", {{"reason", "no system bus"}});
      return;
    }
    // Never destroyed: its window, left behind by the thread, may still be handed a message.
    auto* events = new SessionEvents;
    the_events.store(events);
    if (!events->find_session(bus)) trace("session_events", {{"reason", "no logind session; sleep and shutdown only"}});
    // The connection moves to the thread, which alone uses it from here on.
    WorkerHandle w = start_worker("session_events", [events, bus] { events->run(bus); });
    if (!w) {
      sd_bus_flush_close_unref(bus);
      trace("session_events", {{"reason", "no thread"}});
      return;
    }
    std::lock_guard guard(watcher_lock);
    watcher = std::move(w);
  });
}

bool stop_session_events(Dword bound_ms) {
  WorkerHandle w;
  {
    std::lock_guard guard(watcher_lock);
    w = std::move(watcher);
  }
  if (!w) return true;
  return stop_and_close(w, bound_ms);
}

}  // namespace platform::ui
